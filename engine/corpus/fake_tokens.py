#!/usr/bin/env python3
"""Prints made-up credentials in each format the engine knows, one "id<TAB>token" per line.

Every value is random (seeded, so the output is stable) and shaped by the format's public
description; checksums are computed where the format has one. None of them is a real credential.
Used to write the corpus and the detector tables; run with a seed to get a fresh set.
"""
import base64
import json
import random
import sys
import zlib

rng = random.Random(7)
DIGITS = "0123456789"
UPPER = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
LOWER = UPPER.lower()
HEX = "0123456789abcdef"
B62 = DIGITS + UPPER + LOWER
B64URL = B62 + "-_"
B64 = B62 + "+/"


def r(alphabet, n):
    return "".join(rng.choice(alphabet) for _ in range(n))


def base62(value, width):
    out = ""
    while value:
        out = B62[value % 62] + out
        value //= 62
    return out.rjust(width, "0")


def crc_token(prefix):
    body = r(B62, 30)
    return prefix + body + base62(zlib.crc32(body.encode()), 6)


def b64url(data):
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def jwt():
    header = b64url(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
    payload = b64url(json.dumps({"sub": str(rng.randint(10**6, 10**7)), "name": "Dana Lee", "iat": 1760000000}).encode())
    return header + "." + payload + "." + b64url(bytes(rng.getrandbits(8) for _ in range(32)))


def bech32_age():
    charset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l"
    hrp = "age-secret-key-"
    data = [rng.randrange(32) for _ in range(52)]

    def polymod(values):
        gen = [0x3B6A57B2, 0x26508E6D, 0x1EA119FA, 0x3D4233DD, 0x2A1462B3]
        chk = 1
        for v in values:
            top = chk >> 25
            chk = (chk & 0x1FFFFFF) << 5 ^ v
            for i in range(5):
                chk ^= gen[i] if ((top >> i) & 1) else 0
        return chk

    expanded = [ord(c) >> 5 for c in hrp] + [0] + [ord(c) & 31 for c in hrp]
    mod = polymod(expanded + data + [0] * 6) ^ 1
    checksum = [(mod >> 5 * (5 - i)) & 31 for i in range(6)]
    return (hrp + "1" + "".join(charset[d] for d in data + checksum)).upper()


def discord():
    user_id = str(rng.randint(10**17, 10**18 - 1)).encode()
    return b64url(user_id) + "." + r(B64URL, 6) + "." + r(B64URL, 38)


def uuid():
    return "-".join(r(HEX, n) for n in (8, 4, 4, 4, 12))


def grafana_sa():
    head = "glsa_" + r(B62, 32)
    return head + "_" + "%08x" % zlib.crc32(head.encode())


def pypi():
    macaroon = b"\x02\x01\x08pypi.org\x02\x06" + bytes(rng.getrandbits(8) for _ in range(60))
    return "pypi-" + b64url(macaroon)


FORMATS = {
    "aws_access_key_id": lambda: "AKIA" + r(UPPER + "234567", 16),
    "gcp_api_key": lambda: "AIza" + r(B64URL, 35),
    "gcp_oauth_client_secret": lambda: "GOCSPX-" + r(B64URL, 28),
    "google_oauth_access_token": lambda: "ya29." + r(B64URL, 120),
    "digitalocean_token": lambda: "dop_v1_" + r(HEX, 64),
    "alibaba_access_key_id": lambda: "LTAI" + r(B62, 20),
    "databricks_token": lambda: "dapi" + r(HEX, 32),
    "vault_token": lambda: "hvs." + r(B64URL, 95),
    "terraform_cloud_token": lambda: r(B62, 14) + ".atlasv1." + r(B64URL, 67),
    "doppler_token": lambda: "dp.pt." + r(B62, 43),
    "pulumi_token": lambda: "pul-" + r(HEX, 40),
    "supabase_token": lambda: "sbp_" + r(HEX, 40),
    "grafana_cloud_token": lambda: "glc_" + r(B62, 80),
    "grafana_service_account_token": grafana_sa,
    "newrelic_user_key": lambda: "NRAK-" + r(UPPER + DIGITS, 27),
    "sentry_auth_token": lambda: "sntryu_" + r(HEX, 64),
    "dynatrace_token": lambda: "dt0c01." + r(UPPER + DIGITS, 24) + "." + r(UPPER + DIGITS, 64),
    "tailscale_key": lambda: "tskey-auth-" + r(B62, 12) + "-" + r(B62, 33),
    "planetscale_token": lambda: "pscale_tkn_" + r(B64URL, 43),
    "github_token": lambda: crc_token("ghp_"),
    "github_fine_grained_pat": lambda: "github_pat_" + r(B62, 22) + "_" + r(B62, 59),
    "gitlab_token": lambda: "glpat-" + r(B64URL, 20),
    "bitbucket_app_password": lambda: "ATBB" + r(B62, 32),
    "npm_token": lambda: crc_token("npm_"),
    "pypi_token": pypi,
    "rubygems_api_key": lambda: "rubygems_" + r(HEX, 48),
    "dockerhub_pat": lambda: "dckr_pat_" + r(B64URL, 27),
    "jfrog_api_key": lambda: "AKCp" + r(B62, 69),
    "postman_api_key": lambda: "PMAK-" + r(HEX, 24) + "-" + r(HEX, 34),
    "sonarqube_token": lambda: "squ_" + r(HEX, 40),
    "slack_bot_token": lambda: "xoxb-" + r(DIGITS, 12) + "-" + r(DIGITS, 13) + "-" + r(B62, 24),
    "slack_user_token": lambda: "xoxp-" + "-".join(r(DIGITS, 12) for _ in range(3)) + "-" + r(HEX, 32),
    "slack_webhook_url": lambda: "https://hooks.slack.com/services/T" + r(UPPER + DIGITS, 10) + "/B" + r(UPPER + DIGITS, 10) + "/" + r(B62, 24),
    "discord_bot_token": discord,
    "discord_webhook_url": lambda: "https://discord.com/api/webhooks/" + r(DIGITS, 19) + "/" + r(B64URL, 68),
    "telegram_bot_token": lambda: r(DIGITS, 10) + ":AA" + r(B64URL, 33),
    "stripe_secret_key": lambda: "sk_live_" + r(B62, 99),
    "stripe_webhook_secret": lambda: "whsec_" + r(B62, 32),
    "square_access_token": lambda: "sq0atp-" + r(B64URL, 22),
    "shopify_token": lambda: "shpat_" + r(HEX, 32),
    "sendgrid_api_key": lambda: "SG." + r(B64URL, 22) + "." + r(B64URL, 43),
    "mailgun_api_key": lambda: "key-" + r(HEX, 32),
    "mailchimp_api_key": lambda: r(HEX, 32) + "-us" + str(rng.randint(1, 21)),
    "twilio_api_key": lambda: "SK" + r(HEX, 32),
    "brevo_api_key": lambda: "xkeysib-" + r(HEX, 64) + "-" + r(B62, 16),
    "openai_project_key": lambda: "sk-proj-" + r(B64URL, 74) + "T3BlbkFJ" + r(B64URL, 74),
    "openai_api_key": lambda: "sk-" + r(B62, 20) + "T3BlbkFJ" + r(B62, 20),
    "anthropic_api_key": lambda: "sk-ant-api03-" + r(B64URL, 93) + "AA",
    "huggingface_token": lambda: "hf_" + r(UPPER + LOWER, 34),
    "groq_api_key": lambda: "gsk_" + r(B62, 52),
    "linear_api_key": lambda: "lin_api_" + r(B62, 40),
    "airtable_pat": lambda: "pat" + r(B62, 14) + "." + r(HEX, 64),
    "age_secret_key": bech32_age,
    "jwt": jwt,
    "uuid": uuid,
    # Appended after the first set so its values stay stable.
    "azure_devops_pat": lambda: r(B62, 52) + "JQQJ99" + r(B62, 18) + "AZDO" + r(B62, 4),
    "azure_devops_legacy_pat": lambda: r(LOWER + "234567", 52),
    "azure_storage_key": lambda: base64.b64encode(bytes(rng.getrandbits(8) for _ in range(64))).decode(),
    "newrelic_license_key": lambda: r(HEX, 36) + "NRAL",
    "newrelic_browser_key": lambda: "NRJS-" + r(HEX, 19),
    "vault_batch_token": lambda: "hvb." + r(B64URL, 140),
    "vault_legacy_token": lambda: "s." + r(B62, 24),
    "doppler_service_token": lambda: "dp.st.prd." + r(B62, 43),
    "doppler_cli_token": lambda: "dp.ct." + r(B62, 43),
    "dependency_track_api_key": lambda: "odt_" + r(B62, 32),
    "grafana_api_key": lambda: base64.b64encode(json.dumps({"k": r(B62, 32), "n": "ci", "id": rng.randint(1, 99)}, separators=(",", ":")).encode()).decode(),
    "wordpress_salt": lambda: r(B62 + "!@#$%^&*()-_[]{}<>~+=,.;:/?| ", 64),
    "wireguard_key": lambda: base64.b64encode(bytes(rng.getrandbits(8) for _ in range(32))).decode(),
    "django_secret_key": lambda: "django-insecure-" + r(LOWER + DIGITS + "!@#$%^&*(-_=+)", 50),
    "aws_secret_access_key": lambda: r(B62 + "+/", 40),
    "docker_auth": lambda: base64.b64encode(b"dana:" + r(B62 + "!-", 14).encode()).decode(),
    "contentful_pat": lambda: "CFPAT-" + r(B64URL, 43),
    "heroku_api_key_v2": lambda: "HRKU-AA" + r(B64URL, 58),
    "hubspot_pat": lambda: "pat-na1-" + uuid(),
    "infracost_api_key": lambda: "ico-" + r(B62, 32),
    "scalingo_token": lambda: "tk-us-" + r(B64URL, 48),
    "typeform_pat": lambda: "tfp_" + r(B64URL, 59),
    "netlify_pat": lambda: "nfp_" + r(B62, 36),
    "render_api_key": lambda: "rnd_" + r(B62, 32),
    "neon_api_key": lambda: "napi_" + r(LOWER + DIGITS, 64),
    "pinecone_api_key": lambda: "pcsk_" + r(B62, 6) + "_" + r(B62, 63),
    "sourcegraph_token": lambda: "sgp_" + r(HEX, 16) + "_" + r(HEX, 40),
    "supabase_secret_key": lambda: "sb_secret_" + r(B64URL, 31),
    "dockerhub_oat": lambda: "dckr_oat_" + r(B64URL, 32),
    "maxmind_license_key": lambda: r(B62, 6) + "_" + r(B62, 29) + "_mmk",
    "yandex_api_key": lambda: "AQVN" + r(B64URL, 36),
    "frameio_token": lambda: "fio-u-" + r(B64URL, 64),
    "adobe_client_secret": lambda: "p8e-" + r(HEX, 32),
    "flyio_token": lambda: "fm2_" + r(B64, 120),
    "harness_pat": lambda: "pat." + r(B64URL, 22) + "." + r(B62, 24) + "." + r(B62, 20),
    "settlemint_token": lambda: "sm_pat_" + r(B62, 16),
    # Formats added with the documented-formats corpus.
    "vault_short_token": lambda: "hvs." + r(B62, 24),
    "vault_recovery_token": lambda: "hvr." + r(B62, 24),
    "vault_unseal_key": lambda: base64.b64encode(bytes(rng.getrandbits(8) for _ in range(33))).decode(),
    "teams_webhook_v2": lambda: "https://contoso.webhook.office.com/webhookb2/" + uuid() + "@" + uuid()
    + "/IncomingWebhook/" + r(HEX, 32) + "/" + uuid() + "/V2" + r(B64URL, 43),
    "logic_apps_workflow_url": lambda: "https://prod-27.westeurope.logic.azure.com:443/workflows/" + r(HEX, 32)
    + "/triggers/manual/paths/invoke?api-version=2016-06-01&sp=%2Ftriggers%2Fmanual%2Frun&sv=1.0&sig=" + r(B64URL, 43),
    "twitch_oauth_token": lambda: "oauth:" + r(LOWER + DIGITS, 30),
    "twitch_client_secret": lambda: r(LOWER + DIGITS, 30),
    "mapbox_secret_token": lambda: "sk." + b64url(json.dumps({"u": "dana", "a": r(LOWER + DIGITS, 25)}).encode()) + "." + r(B64URL, 22),
    "sonarqube_legacy_token": lambda: r(HEX, 40),
    "thingsboard_access_token": lambda: r(B62, 20),
    "truenas_api_key": lambda: str(rng.randint(1, 40)) + "-" + r(B62, 64),
    "newrelic_admin_key": lambda: "NRAA-" + r(HEX, 27),
    "newrelic_rest_key": lambda: "NRRA-" + r(HEX, 42),
    "okta_api_token": lambda: "00" + r(B64URL, 40),
    "postmark_server_token": lambda: uuid(),
    "salesforce_access_token": lambda: "00D" + r(B62, 15) + "!" + r(B62 + ".", 96),
    "salesforce_refresh_token": lambda: "5Aep861" + r(B62 + ".", 80),
    "sourcegraph_local_token": lambda: "sgp_local_" + r(HEX, 40),
    "tavily_api_key": lambda: "tvly-" + r(B62, 32),
    "tavily_dev_key": lambda: "tvly-dev-" + r(B62, 32),
    "jina_api_key": lambda: "jina_" + r(HEX, 32) + r(B62, 28),
    "facebook_app_secret": lambda: r(HEX, 32),
    "facebook_app_token": lambda: str(rng.randint(10**14, 10**15)) + "|" + r(B64URL, 27),
    "gradle_publish_key": lambda: r(B62, 32),
    "punctuation_jwt_secret": lambda: r("!#$%&*+-./:;=?@^_~", 32),
}

if __name__ == "__main__":
    if len(sys.argv) > 1:
        rng.seed(int(sys.argv[1]))
    for name, make in FORMATS.items():
        print(name + "\t" + make())
