#include "bench_text.h"

#include <random>
#include <vector>

namespace fl::bench {
namespace {

const std::vector<std::string> BENIGN = {
    "hey, can you review the PR before lunch? the tests are green now\n",
    "def handle(request):\n    user = request.user\n    return render(request, \"index.html\", {\"user\": user})\n",
    "2024-05-02T10:14:22Z INFO request GET /api/users/42 200 12ms trace=4bf92f3577b34da6a3ce929d0e0e4736\n",
    "database:\n  host: db.internal\n  port: 5432\n  pool: 10\n  password: ${DB_PASSWORD}\n",
    "for (int i = 0; i < count; ++i) { total += values[i] * weights[i]; }\n",
    "The quarterly numbers look fine; revenue is up 4% and churn is flat. Meeting moved to 3pm.\n",
    "commit 4e1243bd22c66e76c2ba9eddc1f91394e57f9f83\nAuthor: Dana Lee <dana@example.org>\n",
    "export PATH=\"$HOME/.local/bin:$PATH\" && make -j4 && ./run_tests --filter=engine\n",
    "{\"id\": \"550e8400-e29b-41d4-a716-446655440000\", \"name\": \"widget\", \"price\": 12.5}\n",
    "Passwords must be at least 12 characters long; use a password manager.\n",
};

const std::vector<std::string> DENSE = {
    "export GITHUB_TOKEN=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\n",
    "password = \"Vx9#mQ2!pLr7\"\n",
    "curl -H \"Authorization: Bearer eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c\" https://api\n",
    "STRIPE_SECRET_KEY=sk_live_4eC39HqLyjWDarjtT1zdp7dc9f2Ab\n",
    "mysql -u root -pQw7!zR2pX9 orders\n",
    "postgres://app:Hq84Lmz2Rt7w@db:5432/app\n",
    "aws_access_key_id = AKIAUJZDEGXDNCF32EPF\n",
    "slack: xoxb-123456789012-1234567890123-AbCdEfGhIjKlMnOpQrStUvWx\n",
};

std::string build(const std::vector<std::string>& pieces, std::size_t bytes) {
    std::mt19937 rng(42);
    std::string out;
    out.reserve(bytes + 256);
    while (out.size() < bytes) out += pieces[rng() % pieces.size()];
    out.resize(bytes);
    return out;
}

}  // namespace

std::string benignText(std::size_t bytes) { return build(BENIGN, bytes); }
std::string secretDenseText(std::size_t bytes) { return build(DENSE, bytes); }

}  // namespace fl::bench

namespace fl::bench {

std::string contextualChat1k() {
    std::string text =
        "morning all, standup moved to 10:30 because of the offsite planning\n"
        "anna: did the staging deploy finish? the dashboard still shows the old build\n"
        "ben: yes, finished at 9:12, cache just needs a minute\n"
        "anna: ok. also the wifi password is Juniper-42 if the guests ask\n"
        "carl: the password is incorrect on the meeting room tablet btw\n"
        "ben: try again, it was reset yesterday, new one is in the vault\n"
        "dina: for the load test I used SESSION_SECRET=kqzvbnmtrwplxjhgfd locally, fine to keep?\n"
        "anna: no, rotate it before friday please\n"
        "carl: config for the worker: api_key = q8z3kf9w and region eu-west-1\n"
        "dina: the passphrase for the backup disk is lighthouse, it's taped to the rack (joke)\n"
        "ben: let's move secrets out of chat, I'll open a ticket\n"
        "anna: thanks. retro notes are in the wiki, see section 3 for action items\n";
    while (text.size() < 1024) text += "ben: ack, will do after lunch\n";
    return text.substr(0, 1024);
}

}  // namespace fl::bench
