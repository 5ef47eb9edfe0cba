"""Vocabularies and templates of the training data generator, written for it alone.

Templates hold one `{v}` where the candidate goes; prose templates may also name `{who}` and
`{thing}`.
"""

WORDS = """
kestrel falcon harbor meadow copper lantern orchid velvet thunder marble willow canyon ember
glacier pepper quartz raven saffron timber violet walnut zephyr anchor basil cobalt dahlia
ferret granite hazel indigo juniper kettle lemon mango nectar olive panda quill rocket salmon
tiger umbrella valley walrus yellow zebra apple banana cherry dragon eagle forest garden honey
island jungle koala lizard monkey needle ocean parrot rabbit sunset tomato unicorn volcano winter
summer autumn spring castle bridge butter candle circle desert engine feather guitar hammer
jacket ladder mirror napkin pencil pillow planet puzzle saddle shadow silver spider stone
tunnel turtle wallet window wizard yogurt blossom breeze cactus coffee cookie crystal dolphin
donkey forest goblin harvest helmet iceberg jasmine lobster magnet maple mustard noodle oyster
pirate pumpkin rainbow sparrow spruce squirrel starfish sunrise teapot thistle tornado trumpet
velcro waffle whistle badger beacon biscuit bramble cinder compass cricket dune fable glimmer
heron ivy jigsaw kiwi lagoon mosaic nimbus onyx pebble quasar ripple sierra tundra vortex
beaver bison camel cobra coyote crane dingo elk gecko gopher hamster hyena ibis jackal jaguar
lemur llama lynx marmot mink moose narwhal ocelot osprey owl puffin quail raccoon salamander
seal shark skunk sloth stork swan tapir toucan viper vulture weasel wombat yak acorn almond
apricot avocado bamboo begonia blueberry broccoli carrot cedar clover coconut cranberry daisy
fennel fig ginger grape hibiscus iris lavender lilac lotus magnolia melon mint nutmeg oak
orange papaya peach peony pine plum poppy radish rose sage sequoia sunflower thyme vanilla
wheat anvil balcony barrel blanket bucket cabin canoe carpet cathedral chimney cottage fountain
kayak library orchard pagoda palace pier pyramid satellite scooter submarine tractor trolley
tugboat violin windmill zeppelin
""".split()

NON_ASCII_WORDS = [
    "Straße", "Größe", "Bärchen", "Café", "Señor", "Niño", "Mañana", "Åsa", "Øresund", "Kraków",
    "Łódź", "Ärger", "Füchse", "Élan", "Crème", "Ünal", "Çiçek", "Şeker", "Jalapeño", "Zürich",
    "Пароль", "Медведь", "Сибирь", "Ωmega", "Αθήνα", "東京", "さくら", "서울",
]

NAMES = """
alice bob carol dave erin frank grace heidi ivan judy mallory nina oscar peggy quentin rupert
sybil trent uma victor wendy xavier yara zoe maria jonas lena tomas ines pavel sofia kenji
""".split()

HOSTS = [
    "db.internal", "api.example.org", "10.0.3.14", "cache-01.prod", "localhost", "mail.corp.lan",
    "registry.local:5000", "vault.ops.lan", "git.internal", "192.168.4.20", "auth.staging.lan",
]

THINGS = [
    "wifi", "vpn", "router", "staging db", "prod database", "admin panel", "jenkins", "the nas",
    "guest network", "office wifi", "the shared mailbox", "grafana", "the laptop", "my account",
    "the build server", "the printer", "postgres", "the jump host", "the alarm", "zoom room",
]

TOKEN_PREFIXES = [
    "tok_", "key-", "live_", "app_", "srv-", "prd_", "sk-", "ak_", "sec_", "ghx_", "tkn-", "api-",
    "bearer_", "cred_", "int_", "acc_",
]

PASSWORD_KEYS = [
    "password", "passwd", "pwd", "pass", "db_password", "database_password", "mysql_root_password",
    "admin_password", "root_password", "smtp_password", "redis_password", "ldap_bind_password",
    "keystore_password", "passphrase", "wifi_password", "wifi_psk", "user_password", "app_password",
    "proxy_password", "mail_pass", "db_pass", "postgres_password", "ftp_password", "vpn_pass",
    "login_password", "bind_pw", "sa_password", "datasource_password", "master_password",
    "rabbitmq_default_pass", "key_password", "store_password", "service_password", "pw",
]

SECRET_KEYS = [
    "secret", "client_secret", "api_key", "apikey", "api_token", "access_token", "auth_token",
    "secret_key", "webhook_secret", "private_key", "signing_key", "encryption_key", "master_key",
    "app_key", "app_secret", "credentials", "access_key", "refresh_token", "session_secret",
    "jwt_secret", "token", "bot_token", "service_token", "consumer_secret", "deploy_token",
    "secret_key_base", "auth_key", "hmac_secret", "license_key", "x_api_key", "client_token",
]

HASH_KEYS = [
    "sha256", "checksum", "sha1", "md5", "digest", "commit", "commit_sha", "git_sha", "etag",
    "integrity", "file_hash", "content_hash", "revision", "fingerprint", "build_hash", "object_id",
    "blob_sha", "tree_hash", "crc", "sum",
]

ID_KEYS = [
    "request_id", "trace_id", "correlation_id", "user_id", "client_id", "tenant_id", "session_id",
    "order_id", "account_id", "device_id", "project_id", "instance_id", "token_id", "key_id",
    "secret_id", "subscription_id", "app_id", "guid", "uuid",
]

VERSION_KEYS = ["version", "app_version", "image_tag", "release", "api_version", "sdk_version",
                "token_version", "schema_version", "chart_version", "min_version"]

PATH_KEYS = ["password_file", "secret_file", "token_path", "key_file", "credentials_file",
             "private_key_path", "api_key_file", "secrets_dir", "ssl_key", "token_url", "secret_ref",
             "passwordFile", "keyfile", "cert_path", "auth_url"]

UI_KEYS = ["label", "placeholder", "hint", "title", "message", "error", "prompt", "text",
           "password_hint", "password_placeholder", "helper_text", "tooltip", "description"]

PLAIN_KEYS = ["host", "user", "username", "port", "name", "region", "bucket", "database", "driver",
              "mode", "level", "env", "service", "image", "queue", "topic", "theme", "locale", "owner"]

UI_SENTENCES = [
    "Enter your password", "Please enter your password", "Password is required", "Confirm password",
    "Your password must be at least 8 characters", "Incorrect password, try again",
    "Forgot your password?", "Passwords do not match", "Choose a strong password",
    "Enter the API key from your dashboard", "Paste your access token here", "Token expired",
    "Invalid token", "Show password", "New password", "Current password", "Reset password",
    "The secret could not be saved", "Your session token has expired", "Password too weak",
    "Type your passphrase", "Wrong password", "Password changed successfully",
    "Enter a secret name", "Generate new token", "API key copied to clipboard",
]

PLACEHOLDERS = [
    "changeme", "CHANGE_ME", "your_password_here", "<password>", "xxxxxxxx", "********", "REDACTED",
    "your-api-key", "YOUR_API_KEY_HERE", "placeholder", "secret", "password", "none", "null", "TODO",
    "example", "dummy", "sample-token", "***", "<token>", "<YOUR_SECRET>", "replace-me", "tbd",
    "xxxx-xxxx-xxxx", "[redacted]", "...", "<insert key>", "$PASSWORD", "not-set", "unset", "empty",
    "test", "admin", "default", "hidden",
]

SETTING_WORDS = [
    "true", "false", "required", "optional", "enabled", "disabled", "none", "prompt", "inherit",
    "auto", "env", "keychain", "vault", "file", "stdin", "yes", "no", "strict", "sha256", "bcrypt",
    "argon2", "16", "32", "3600", "0", "plain", "md5", "scram-sha-256", "trust", "peer", "ask",
    "read-write", "write-only", "private", "internal", "external", "public", "manual", "local",
    "remote", "global", "mandatory", "preferred", "verify-full", "require", "allow", "deny",
    "permissive", "lax", "basic", "digest", "ntlm", "oauth", "saml", "kerberos", "login",
    "cram-md5", "ident", "cert", "pam", "radius", "tls", "starttls", "never", "always",
    "unless-stopped", "on-failure", "keyring", "interactive", "masked", "sensitive", "secure",
    "insecure", "plaintext", "hashed", "argon2id", "pbkdf2", "sha512", "generated", "random",
    "rotating", "expired", "revoked", "temporary", "permanent", "unknown", "nobody", "external-secrets",
    "sealed", "managed", "system", "builtin", "ephemeral", "session", "cookie", "header", "query",
]

LOOKALIKES = [
    "COVID-19", "Wi-Fi", "iPhone15", "Windows11", "x86_64", "UTF-8", "IPv6", "Q3-2024", "10:30am",
    "2FA", "H2O", "MP3", "B2B", "e-mail", "ISO-8601", "A4", "RFC7519", "TLSv1.3", "AES-256-GCM",
    "Python3.11", "GPT-4", "OAuth2", "USB-C", "5G", "W3C", "PS5", "M1-Pro", "HTTP/2", "SHA-256",
    "ECMAScript2022", "utf8mb4", "ARM64", "Log4j", "node18", "k8s", "i18n", "a11y", "C++20",
]

CHAT_OPENERS = ["hey", "hi all,", "ok so", "fyi", "quick one:", "@" + "here", "morning!", "btw", "sure -",
                "np,", "Hallo,", "salut,", "hola,", "привет,", "👋", "thx!", "ok,"]
CHAT_CLOSERS = ["thanks!", "cheers", "🙏", "lmk if it works", "don't share it", "ttyl", "merci",
                "danke", "ty", "(temporary)", "👍", "ping me if not", "gracias"]

# Sentences around a password, as people write them in chat, mail and tickets.
PROSE_PASSWORD = [
    "the {thing} pw is {v}", "the {thing} password is {v}", "my password for the {thing} is now {v}",
    "password: {v}", "pw: {v}", "Password: {v}", "new password is {v}", "{who}'s password is {v}",
    "the password for {thing} is {v} - please change it", "use {v} as the password for {thing}",
    "login is {who} / password is {v}", "passwd: {v}", "passphrase is {v}", "the pwd is {v}",
    "password to {thing} is {v}", "the {thing} password was {v} but I changed it", "PW: {v}",
    "password for {thing}: {v}", "the passcode is {v}", "temp password: {v}", "wifi password is {v}!",
    "reset it, the password should be {v}", "the password will be {v} until friday",
    "das Passwort ist {v}", "Passwort: {v}", "le mot de passe est {v}", "mot de passe : {v}",
    "la contraseña es {v}", "contraseña: {v}", "пароль: {v}", "пароль от {thing}: {v}",
    "パスワードは {v} です", "비밀번호: {v}", "hasło: {v}", "a senha é {v}", "het wachtwoord is {v}",
    "user {who}, password {v}", "creds: {who} / {v}", "{who}:{v}", "login {who} pass {v}",
    "password is \"{v}\"", "password is '{v}'", "the password is `{v}`", "pw={v}",
    "password is {v}.", "the password for the {thing} is {v}, don't lose it", "pass is {v} 🙂",
    "[10:42] {who}: the {thing} password is {v}", "Hi {who}, as discussed on the call, the password is {v}",
    "Ticket #4821 - reset done. Temporary password: {v}", "{who} wrote: password for {thing} is {v}",
    "Subject: access\n\nHi, your new password is {v}\nRegards", "for the demo tomorrow the {thing} pw is {v} (guest)",
    "> the password is {v}\nthanks, that worked", "login: {who}@corp.lan\npassword: {v}",
    "I set the {thing} password to {v} for now", "password has been changed to {v}",
    "Die Zugangsdaten: Benutzer {who}, Passwort: {v}", "identifiant {who}, mot de passe {v}",
]

PROSE_TOKEN = [
    "here's the api key: {v}", "token is {v}", "use this token {v} for the deploy",
    "the api key for {thing} is {v}", "api key: {v}", "secret: {v}", "access token {v}",
    "new token: {v} (expires in 30 days)", "client secret is {v}", "bearer {v}",
    "the webhook secret is {v}", "{who} rotated the key, new one is {v}", "API_KEY={v} in the env",
    "der API-Schlüssel ist {v}", "la clé API est {v}", "токен: {v}", "APIキー: {v}",
    "key for the bot: {v}", "the secret for {thing} is {v}", "signing key {v}",
]

# (template, word): ordinary words where a password could have been. An empty word draws one from
# PROSE_WORDS.
PROSE_NEGATIVE = [
    ("the password is {v}", ""), ("your password is {v}", ""), ("password: {v}", ""),
    ("my password was {v} yesterday", "changed"), ("the password is {v}, try again", "incorrect"),
    ("password is {v} for this account", "required"), ("the password for {thing} is {v} on the wiki", "written"),
    ("change password to {v} stronger", "something"), ("password to {v} vault", "the"),
    ("password is {v} in 1Password", "stored"), ("the {thing} password is {v}", ""), ("pw is {v}", ""),
    ("password: {v}", "********"), ("password: {v}", "N/A"), ("password is {v} characters", "12"),
    ("the password expires on {v}", "2025-03-01"), ("password was reset at {v}", "10:42"),
    ("the password for {thing} is {v} the same", "still"), ("password: {v} (see vault)", "see"),
    ("the token is {v}", ""), ("api key is {v}", ""), ("the secret is {v}", ""),
    ("the wifi password is {v} the router", "on"),
    ("Passwort ist {v}", "falsch"), ("le mot de passe est {v}", "incorrect"),
    ("la contraseña es {v}", "incorrecta"), ("пароль {v}", "неверный"),
    ("password for {v} account is expired", "{who}"), ("password reset link sent to {v}", "{who}@corp.lan"),
    ("password: {v}", "<hidden>"), ("pw: {v}", "xxxxxx"),
]

PROSE_WORDS = [
    "incorrect", "wrong", "expired", "required", "changed", "invalid", "missing", "different",
    "correct", "fine", "ok", "too", "not", "the", "in", "on", "still", "reset", "locked", "shared",
    "secret", "long", "short", "weak", "strong", "new", "old", "saved", "encrypted", "hashed",
    "visible", "same", "empty", "blank", "optional", "pending", "unchanged", "known", "forgotten",
    "attached", "below", "above", "there", "here", "available", "rotated", "compromised",
    "somewhere", "anything", "nothing", "something", "complicated", "case-sensitive", "mandatory",
    "outdated", "unknown", "easy", "hard", "obvious", "simple", "secure", "insecure", "temporary",
    "permanent", "overdue", "due", "ready", "set", "done", "broken", "fixed", "sorted", "working",
    "useless", "gone", "back", "active", "inactive", "disabled", "enabled", "sent", "emailed",
    "printed", "posted", "pinned", "written", "taped", "generated", "randomised", "random", "unique",
    "personal", "private", "confidential", "sensitive", "complex", "mixed", "lowercase", "uppercase",
    "numeric", "alphanumeric", "twelve", "eight", "sixteen", "yours", "mine", "theirs", "inside",
    "upstairs", "outside", "everywhere", "very", "really", "actually", "probably", "basically",
    "literally", "also", "now", "then", "again", "already", "soon", "later", "tomorrow", "today",
    "yesterday", "weekly", "monthly", "yearly", "daily", "unchanged", "unset", "invalidated",
    "accepted", "rejected", "blocked", "cached", "synced", "managed", "enforced", "configurable",
]

COMMANDS = [
    "mysql -u root --password={v} app", "psql --password {v} -h db", "docker login -u ci --password {v} registry.local",
    "sshpass -p {v} ssh deploy@10.0.3.14", "mysql -uroot -p{v} -e 'show databases'", "openssl pkcs12 -export -passout pass:{v} -out cert.p12",
    "curl -u admin:{v} https://git.internal/api", "htpasswd -b -c .htpasswd admin {v}", "echo {v} | docker login --password-stdin",
    "net user backup {v} /add", "vncpasswd -f <<< {v}", "./configure --admin-password={v}", "keytool -storepass {v} -list",
    "redis-cli -a {v} ping", "rabbitmqctl add_user app {v}", "mongo -u admin -p {v} --authenticationDatabase admin",
    "wp user create bob bob@corp.lan --user_pass={v}", "java -jar app.jar --db-password {v}",
    "ansible-playbook site.yml -e ansible_become_pass={v}", "az login -u ops@corp.lan -p {v}",
]

SHELL_TOKEN = [
    "export API_TOKEN={v}", "curl -H \"X-Api-Key: {v}\" https://api.example.org/v1", "curl -H \"Authorization: Bearer {v}\" localhost:8080",
    "gh auth login --with-token <<< {v}", "TOKEN={v} ./deploy.sh", "heroku config:set SECRET_KEY={v}",
    "kubectl create secret generic app --from-literal=api-key={v}", "npm config set //registry.local/:_authToken {v}",
    "docker run -e SECRET={v} app:latest", "wget --header=\"Private-Token: {v}\" https://git.internal/x",
    "set -x; AUTH_TOKEN={v} make release", "vault write auth/token token={v}",
]

LOG_TOKEN = [
    "2024-11-02T10:14:03Z INFO auth ok token={v} user=app", "DEBUG sending header Authorization: Bearer {v}",
    "[warn] retrying with api_key={v}", "level=debug msg=\"login\" secret={v}", "Nov  2 10:14:03 app[211]: using key {v}",
    "ERROR 401 for access_token={v}", "> GET /v2/items?api_key={v} HTTP/1.1", "token: {v}",
    "set session secret {v}", "loaded credentials {v} from env",
]

HASH_LINES = [
    "commit {v}", "sha256: {v}", "checksum {v}  app.tar.gz", "{v}  ./dist/app.zip", "Merge {v} into main",
    "md5sum = {v}", "git cherry-pick {v}", "ETag: \"{v}\"", "digest: sha256:{v}", "rev {v} deployed",
    "fixed in {v}", "\"integrity\": \"sha1-{v}\"", "object {v}", "tree {v}", "SHA1 fingerprint {v}",
    "build {v} passed", "HEAD is now at {v} fix login", "sha512 = \"{v}\"", "crc: {v}",
    "password_hash: {v}", "token_hash = \"{v}\"", "secret digest {v}", "hash of the key: {v}",
]

UUID_LINES = [
    "request_id={v}", "X-Request-Id: {v}", "trace {v} finished in 12ms", "\"id\": \"{v}\"",
    "tenant: {v}", "client_id = \"{v}\"", "order {v} shipped", "session {v} started",
    "token_id: {v}", "key_id=\"{v}\"", "secret_id = \"{v}\"", "device {v} enrolled",
]

NEUTRAL_LINES = [
    "image: app:{v}", "version = \"{v}\"", "upgraded to {v}", "user = \"{v}\"", "host: {v}",
    "see {v} for details", "name: {v}", "ref: {v}", "tag {v}", "depends on {v}", "owner={v}",
    "token_type={v}", "password_policy: {v}", "secret_name: \"{v}\"", "api_key_name = {v}",
]

LOOKALIKE_LINES = [
    "the password policy requires {v} support", "password reset works on {v} now",
    "we moved the token service to {v}", "secret rotation for {v} devices", "the password field breaks on {v}",
    "token count for {v} is off", "password manager supports {v}", "api key page mentions {v}",
]

CONTEXT_LINES = {
    "env": ["NODE_ENV=production", "PORT=8080", "DB_HOST=db.internal", "LOG_LEVEL=debug", "# database",
            "REDIS_URL=redis://cache-01.prod:6379", "APP_NAME=billing", "TZ=UTC", "DEBUG=false"],
    "yaml": ["database:", "  host: db.internal", "  port: 5432", "spec:", "  replicas: 2", "env:",
             "    - name: APP_ENV", "      value: prod", "services:", "  web:", "    image: app:1.4.2", "auth:"],
    "json": ["{", "}", "  \"host\": \"db.internal\",", "  \"port\": 5432,", "  \"user\": \"app\",",
             "\"auth\": {", "  \"enabled\": true,", "],"],
    "code": ["import os", "def connect():", "    conn = None", "class Settings:", "// TODO: move to vault",
             "func main() {", "    return conn", "public class Config {", "#include <string>", "if __name__ == '__main__':",
             "    logger.info(\"connecting\")", "}", "const db = require('db');", "fn main() {"],
    "ini": ["[database]", "[smtp]", "host = mail.corp.lan", "port = 587", "user = app", "; settings", "[server]"],
    "shell": ["#!/bin/sh", "set -euo pipefail", "cd /srv/app", "echo deploying", "./migrate.sh", "fi"],
    "log": ["2024-11-02 10:14:03 INFO starting", "2024-11-02 10:14:04 DEBUG config loaded", "WARN retrying in 5s",
            "[main] INFO  boot complete"],
    "xml": ["<configuration>", "</configuration>", "  <server>", "  </server>", "    <host>db.internal</host>",
            "    <username>app</username>", "<settings>", "</settings>"],
    "chat": ["ok", "can you check?", "deploying now", "thanks", "it works on staging", "👍"],
}

IDENT_WORDS = [
    "db", "user", "password", "pass", "secret", "token", "api", "key", "auth", "client", "admin",
    "config", "value", "name", "service", "app", "session", "cache", "login", "field", "input",
    "stored", "hashed", "current", "new", "old", "default", "env", "store", "manager", "provider",
    "smtp", "redis", "mail", "access", "private", "master", "root", "data", "form", "request",
]

SERVICE_NAMES = [
    "bitwarden", "1password", "keepass", "lastpass", "vault", "keychain", "okta", "sso", "ldap",
    "kerberos", "azure-ad", "gsuite", "github", "jenkins", "confluence", "jira", "slack", "teams",
]

# Sentences where a password phrase is followed by an ordinary word rather than a password.
PROSE_WORD_NEGATIVE = [
    "the password is {v}", "your password is {v}", "the {thing} password is {v}", "pw is {v}",
    "the password was {v}", "password to {thing} is {v}", "password: {v}", "my password is {v} now",
    "the password for {thing} is {v}", "new password is {v}", "the passcode is {v}", "the pwd is {v}",
    "your password was {v} because of too many attempts", "the password should be {v}",
    "password will be {v} after the migration", "the token is {v}", "the api key is {v}", "secret is {v}",
]

# Words people build shared passwords from (office, home and device names), leetified at times.
PLACE_WORDS = ["office", "home", "guest", "corp", "lab", "studio", "cafe", "shop", "cloud", "net",
               "router", "modem", "server", "desk", "team", "family", "house", "garage", "printer"]

# Where configs put literal values without quotes.
CONFIG_BARE = {
    "env": ["{k}={v}", "export {k}={v}", "- {k}={v}", "      - {k}={v}"],
    "yaml": ["{k}: {v}", "  {k}: {v}", "    {k}: {v}", "- {k}: {v}"],
    "ini": ["{k}={v}", "{k} = {v}", "  {k} = {v}"],
}

# Code that assigns or passes a variable under a secret's name.
CODE_BARE = [
    "{k} = {v}", "    {k} = {v}", "connect(user, {k}={v})", "  {k}: {v},", "let {k} = {v};",
    "return { {k}: {v} }", "if {k} == {v}:", "const {k} = {v};", "{k} := {v}", "self.{k} = {v}",
    "auth = Auth(user=name, {k}={v})", "var {k} = {v};", "    {k}={v},", "{k} = {v} or None",
]

# Words variables are named with, beside IDENT_WORDS.
CODE_WORDS = ["input", "value", "field", "arg", "var", "tmp", "raw", "str", "result", "param", "entry",
              "buf", "opt", "ctx", "cfg", "conf", "attr", "prop", "item", "val", "text", "env", "secret"]
