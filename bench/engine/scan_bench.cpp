// ferrowline-scan against secretlint on the same mixed trees (20 MiB and 100 MiB of files of
// 200 B to 16 KiB: code, configuration, logs and prose with a few made-up credentials), run side
// by side in one run: wall time, CPU time and MB/s of each, and the ratio. ferrowline-scan runs with
// the committed model (as users run it) and on patterns alone. secretlint is the npm package with its
// recommended rules; when it is not on PATH it is installed into this run's temporary folder
// (`npm install`), and if that fails only ferrowline-scan's figures are printed.
// Everything is written under one temporary folder, removed at the end. FL_SCAN_BENCH_COMMAND names
// another ferrowline-scan executable (to measure an older build); FL_SCAN_BENCH_SECRETLINT_MIB runs
// secretlint only on trees up to that size.
// Usage: engine_scan_bench [runs (default 3)] [MiB...] (default 20 100)

#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Run {
    int status = -1;
    double wall = 0;  // seconds
    double cpu = 0;   // user + system of the command and its children
};

// Runs `argv` in `cwd` with extra environment, its output to `output`.
Run runCommand(const std::vector<std::string>& argv, const fs::path& cwd, const std::vector<std::string>& env,
               const fs::path& output) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) ::_exit(126);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    Run r;
    int status = 0;
    rusage usage{};
    if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return r;
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

const char* const CODE[] = {
    "int count = 0;\n", "for (std::size_t i = 0; i < items.size(); ++i) total += items[i].price;\n",
    "def handler(event, context):\n    return {\"statusCode\": 200}\n", "import os, sys, json\n",
    "const user = await db.users.findOne({ where: { id } });\n", "    // retry with back-off when the peer is busy\n",
    "if err != nil {\n\treturn fmt.Errorf(\"read config: %w\", err)\n}\n", "password_field = forms.CharField(widget=forms.PasswordInput)\n",
};
const char* const CONFIG[] = {
    "LOG_LEVEL=info\n", "port: 8080\n", "timeout_seconds = 30\n", "[database]\nhost = db.internal\nname = orders\n",
    "cache_dir: /var/cache/app\n", "FEATURE_FLAGS=search,export\n",
};
const char* const PROSE[] = {
    "The deployment finished without errors and the dashboards look normal.\n",
    "Please review the attached notes before the meeting on Thursday.\n",
    "2026-12-01T10:22:31Z INFO request served in 12 ms status=200 path=/api/items\n",
    "Remember to rotate the keys every quarter and to document every change.\n",
};
const char* const SECRETS[] = {
    "GITHUB_TOKEN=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\n",
    "DB_PASSWORD=Zq7x!Kp9Lm2wQv\n",
    "aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYzq8Lh3Ab9Z\n",
    "mysql -u root -pQw7!zR2pX9 orders\n",
};

// A tree of about `bytes` in files of 200 B to 16 KiB, 64 to a folder; one file in 40 holds a credential.
void makeTree(const fs::path& root, std::size_t bytes) {
    std::mt19937_64 random(bytes);
    std::size_t written = 0, files = 0;
    while (written < bytes) {
        const fs::path dir = root / ("d" + std::to_string(files / 64));
        if (files % 64 == 0) fs::create_directories(dir);
        const std::size_t size = 200 + random() % (16 * 1024 - 200);
        const int kind = static_cast<int>(random() % 3);
        std::string text;
        while (text.size() < size) {
            if (kind == 0) text += CODE[random() % std::size(CODE)];
            if (kind == 1) text += CONFIG[random() % std::size(CONFIG)];
            if (kind == 2) text += PROSE[random() % std::size(PROSE)];
        }
        if (random() % 40 == 0) text += SECRETS[random() % std::size(SECRETS)];
        static const char* const EXT[] = {".py", ".env", ".md"};
        std::ofstream(dir / ("f" + std::to_string(files) + EXT[kind]), std::ios::binary) << text;
        written += text.size();
        ++files;
    }
}

std::size_t treeBytes(const fs::path& root) {
    std::size_t total = 0;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) total += e.file_size();
    }
    return total;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// secretlint on PATH, else installed into `dir`; empty if neither worked.
std::string findSecretlint(const fs::path& dir) {
    if (runCommand({"sh", "-c", "command -v secretlint"}, dir, {}, dir / "which.txt").status == 0) {
        std::ifstream in(dir / "which.txt");
        std::string path;
        std::getline(in, path);
        if (!path.empty()) return path;
    }
    const fs::path prefix = dir / "secretlint";
    fs::create_directories(prefix);
    std::printf("secretlint is not installed: npm install into %s ...\n", prefix.c_str());
    std::fflush(stdout);
    const Run install = runCommand({"npm", "install", "--no-audit", "--no-fund", "--prefix", prefix.string(), "secretlint",
                                    "@secretlint/secretlint-rule-preset-recommend"},
                                   prefix, {}, dir / "npm.log");
    const fs::path bin = prefix / "node_modules" / ".bin" / "secretlint";
    if (install.status != 0 || !fs::exists(bin)) {
        std::printf("npm install failed (status %d); secretlint is not measured\n", install.status);
        return {};
    }
    return bin.string();
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    std::vector<std::size_t> sizes;
    for (int i = 2; i < argc; ++i) sizes.push_back(static_cast<std::size_t>(std::atoi(argv[i])) << 20);
    if (sizes.empty()) sizes = {std::size_t{20} << 20, std::size_t{100} << 20};

    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/fl-scan-bench-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path work(pattern);
    const char* other = std::getenv("FL_SCAN_BENCH_COMMAND");
    const std::string scan = other && *other ? other : FL_SCAN_COMMAND;
    // On a busy machine secretlint needs minutes per 20 MiB; FL_SCAN_BENCH_SECRETLINT_MIB limits it to
    // trees up to that size (0: not at all, and not installed).
    const char* limit = std::getenv("FL_SCAN_BENCH_SECRETLINT_MIB");
    const std::size_t secretlintMax = limit && *limit ? static_cast<std::size_t>(std::atoi(limit)) << 20 : SIZE_MAX;
    const std::string secretlint = secretlintMax > 0 ? findSecretlint(work) : std::string();
    const fs::path config = work / "secretlintrc.json";
    std::ofstream(config) << R"({"rules":[{"id":"@secretlint/secretlint-rule-preset-recommend"}]})";

    const std::string cache = "FERROW_ENGINE_CACHE_DIR=" + (work / "cache").string();
    const std::string withModel = std::string("FERROWLINE_MODELS_DIR=") + FL_MODELS_DIR;
    const std::string noModel = "FERROWLINE_MODELS_DIR=" + (work / "no-models").string();
    // The pattern cache is written once, as on a user's machine after the first run.
    runCommand({scan, config.string()}, work, {cache, noModel}, work / "warm.txt");

    std::printf("%-34s %8s %9s %9s %10s %10s\n", "tree / command", "status", "wall s", "CPU s", "MB/s wall", "MB/s CPU");
    int status = 0;
    for (const std::size_t size : sizes) {
        const fs::path tree = work / ("tree-" + std::to_string(size >> 20));
        makeTree(tree, size);
        const double mb = static_cast<double>(treeBytes(tree)) / 1e6;
        auto measure = [&](const char* name, const std::vector<std::string>& argv, const std::vector<std::string>& env, int times) {
            std::vector<double> walls, cpus;
            int last = -1;
            for (int i = 0; i < times; ++i) {
                const Run r = runCommand(argv, tree, env, work / "out.txt");
                walls.push_back(r.wall);
                cpus.push_back(r.cpu);
                last = r.status;
            }
            const double wall = median(walls), cpu = median(cpus);
            char label[64];
            std::snprintf(label, sizeof label, "%.0f MB, %s", mb, name);
            std::printf("%-34s %8d %9.2f %9.2f %10.1f %10.1f\n", label, last, wall, cpu, mb / wall, mb / cpu);
            std::fflush(stdout);
            return std::pair{wall, last};
        };
        const auto [ours, oursStatus] = measure("ferrowline-scan, model", {scan, "."}, {cache, withModel}, runs);
        measure("ferrowline-scan, patterns", {scan, "."}, {cache, noModel}, runs);
        if (oursStatus != 1) status = 1;  // the trees hold credentials
        if (!secretlint.empty() && size <= secretlintMax) {
            // secretlint is slow: its median over fewer runs on the large tree.
            const auto [theirs, theirStatus] =
                measure("secretlint", {secretlint, "--secretlintrc", config.string(), "**/*"}, {}, size > (32u << 20) ? 1 : runs);
            std::printf("%-34s ferrowline-scan is %.1fx secretlint's speed (wall time, medians)\n", "", theirs / ours);
            (void)theirStatus;
        }
        fs::remove_all(tree);
    }
    fs::remove_all(work);
    return status;
}
