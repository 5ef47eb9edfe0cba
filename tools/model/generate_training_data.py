#!/usr/bin/python3
"""Generates the model's labelled training candidates from our own templates and vocabularies.

Each line of the output is {"text", "start", "end", "label"}: start/end are byte offsets of the
candidate in the UTF-8 text, as the engine's contextual detectors would cut it (the value of an
assignment without its quotes, the word after "password is", an XML element's text). Labels are
O, API_KEY and PASSWORD.

Deterministic for a given --seed. Nothing here comes from the engine's labelled corpus: that
corpus measures the model and must stay unseen.

    /usr/bin/python3 tools/model/generate_training_data.py --out tools/model/data
"""

import argparse
import json
import os
import random
import string
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import encoding  # noqa: E402
import lexicon  # noqa: E402
import vocab as V  # noqa: E402

O, KEY, PW = "O", "API_KEY", "PASSWORD"

# Characters that end a bare (unquoted) value, as the assignment extractor cuts it.
BARE_STOPS = set(";,)}]\"'<>|`")


def bare_cut(value):
    for i, c in enumerate(value):
        if c in BARE_STOPS or c.isspace():
            return value[:i]
    return value


# --- secret makers -----------------------------------------------------------------------

class Maker:
    def __init__(self, r: random.Random, nouns, modifiers):
        self.r = r
        self.nouns = nouns
        self.modifiers = modifiers

    def word(self):
        return self.r.choice(V.WORDS) if self.r.random() < 0.5 else self.r.choice(self.nouns)

    def ordinary_word(self):
        """A word that says something about a password rather than being one."""
        return self.r.choice(V.PROSE_WORDS) if self.r.random() < 0.5 else self.r.choice(self.modifiers)

    def cap(self, w):
        return w[:1].upper() + w[1:]

    def human_password(self):
        r = self.r
        w = self.word()
        style = r.randrange(15)
        sym = r.choice("!@#$%&*?-_.+=^~")
        if style == 0:
            return f"{self.cap(w)}-{r.randint(10, 99)}{r.choice(['!', '', '?', '#'])}"
        if style == 1:
            return f"{self.cap(w)}{r.randint(1970, 2031)}{sym}"
        if style == 2:
            return self.leet(w) + str(r.randint(0, 999))
        if style == 3:
            return self.cap(w) + self.cap(self.word()) + str(r.randint(1, 99)) + r.choice(["", sym])
        if style == 4:
            alphabet = string.ascii_letters + string.digits + "!@#$%^&*-_=+?."
            return "".join(r.choice(alphabet) for _ in range(r.randint(8, 20)))
        if style == 5:
            sep = r.choice("-._ ")
            words = [self.word() for _ in range(r.randint(3, 4))]
            if sep == " ":
                sep = "-"
            return sep.join(words) + r.choice(["", str(r.randint(1, 9)), sym])
        if style == 6:
            return w[: len(w) // 2] + sym + self.cap(w[len(w) // 2:]) + str(r.randint(1, 999))
        if style == 7:
            return r.choice(V.NAMES).lower() + r.choice(["!", "#", "@", "."]) + str(r.randint(1, 9999))
        if style == 8:
            return "".join(r.choice(string.ascii_lowercase + string.digits) for _ in range(r.randint(8, 14)))
        if style == 9:
            return self.cap(self.leet(w)) + sym + self.cap(self.leet(self.word()))
        if style == 10:
            return r.choice(V.NON_ASCII_WORDS) + str(r.randint(1, 9999)) + r.choice(["", sym])
        if style == 11:
            return str(r.randint(10, 9999)) + self.cap(w) + sym
        if style == 14:
            parts = [self.cap(r.choice(V.PLACE_WORDS)), self.cap(w), str(r.randint(1, 9999))]
            r.shuffle(parts)
            text = r.choice(["-", "", "_", "."]).join(parts)
            return self.leet(text) if r.random() < 0.4 else text
        if style == 12:
            return "".join(r.choice(string.ascii_uppercase + string.digits) for _ in range(r.randint(6, 10))) + sym
        return self.cap(w) + sym + str(r.randint(100, 99999))

    def leet(self, w):
        table = {"a": "4", "e": "3", "i": "1", "o": "0", "s": "5", "t": "7"}
        return "".join(table.get(c, c) if self.r.random() < 0.6 else c for c in w)

    def machine_secret(self):
        r = self.r
        style = r.randrange(9)
        b62 = string.ascii_letters + string.digits
        if style == 0:
            return "".join(r.choice(b62) for _ in range(r.randint(20, 48)))
        if style == 1:
            return "".join(r.choice("0123456789abcdef") for _ in range(r.choice([24, 32, 40, 48, 64])))
        if style == 2:
            n = r.choice([24, 32, 44, 64])
            body = "".join(r.choice(b62 + "+/") for _ in range(n - 2))
            return body + r.choice(["==", "=A", "Qx", "0="])
        if style == 3:
            prefix = r.choice(V.TOKEN_PREFIXES)
            return prefix + "".join(r.choice(b62) for _ in range(r.randint(20, 40)))
        if style == 4:
            return "".join(r.choice(b62 + "-_") for _ in range(r.randint(24, 64)))
        if style == 5:
            parts = [("".join(r.choice(b62) for _ in range(r.randint(6, 12)))) for _ in range(r.randint(3, 4))]
            return r.choice(["-", ".", "_"]).join(parts)
        if style == 6:
            return "".join(r.choice(string.ascii_uppercase + string.digits) for _ in range(r.randint(20, 40)))
        if style == 7:
            return "".join(r.choice("0123456789ABCDEF") for _ in range(r.choice([32, 40, 64])))
        return "".join(r.choice(b62 + "~.") for _ in range(r.randint(30, 60)))

    def hexdigest(self, n=None):
        n = n or self.r.choice([7, 8, 10, 12, 32, 40, 40, 64, 64, 128])
        return "".join(self.r.choice("0123456789abcdef") for _ in range(n))

    def uuid(self):
        h = self.hexdigest(32)
        u = f"{h[:8]}-{h[8:12]}-4{h[13:16]}-a{h[17:20]}-{h[20:]}"
        return u.upper() if self.r.random() < 0.2 else u

    def version(self):
        r = self.r
        v = f"{r.randint(0, 20)}.{r.randint(0, 40)}.{r.randint(0, 200)}"
        return r.choice(["", "v"]) + v + r.choice(["", "", "-rc1", "-beta.2", "+build.7", "-SNAPSHOT"])

    def identifier(self):
        r = self.r
        words = [r.choice(V.IDENT_WORDS) for _ in range(r.randint(1, 3))]
        style = r.randrange(4)
        if style == 0:
            return "_".join(words)
        if style == 1:
            return words[0] + "".join(self.cap(w) for w in words[1:])
        if style == 2:
            return "_".join(words).upper()
        return "".join(self.cap(w) for w in words)

    def code_ref(self):
        r = self.r
        ident = self.identifier()
        forms = [
            f"self.{ident}", f"this.{ident}", f"config.{ident}", f"settings.{ident.upper()}",
            f"os.environ[\"{ident.upper()}\"]", f"os.getenv(\"{ident.upper()}\")", f"process.env.{ident.upper()}",
            f"ENV[\"{ident.upper()}\"]", f"get_{ident}()", f"cfg.get(\"{ident}\")", f"{ident}.value",
            f"args.{ident}", f"request.form[\"{ident}\"]", f"vault.read(\"{ident}\")", f"params[:{ident}]",
            f"Secrets.{ident}", f"opts->{ident}", f"System.getenv(\"{ident.upper()}\")",
        ]
        return r.choice(forms)

    def path(self):
        r = self.r
        return r.choice([
            f"/etc/{r.choice(V.IDENT_WORDS)}/{r.choice(V.IDENT_WORDS)}.{r.choice(['pem', 'key', 'conf', 'txt', 'json'])}",
            f"/run/secrets/{self.identifier().lower()}",
            f"~/.config/{r.choice(V.IDENT_WORDS)}/{r.choice(['token', 'credentials', 'auth.json'])}",
            f"./secrets/{self.identifier().lower()}.txt",
            f"C:\\Users\\{r.choice(V.NAMES)}\\{r.choice(V.IDENT_WORDS)}.key",
            f"https://{r.choice(V.HOSTS)}/{r.choice(V.IDENT_WORDS)}/{r.choice(V.IDENT_WORDS)}",
            f"/var/lib/{r.choice(V.IDENT_WORDS)}/{self.hexdigest(8)}",
        ])

    def template_ref(self):
        r = self.r
        name = self.identifier().upper()
        return r.choice([
            f"${{{name}}}", f"{{{{ {name.lower()} }}}}", f"${{{{ secrets.{name} }}}}", f"<{name.lower()}>",
            f"%({name.lower()})s", f"${name}", f"{{{name.lower()}}}", f"<%= ENV['{name}'] %>", f"__{name}__",
            f"@{name}@", f"%{name}%", f"#{{{name.lower()}}}",
        ])

    def placeholder(self):
        return self.r.choice(V.PLACEHOLDERS)


# --- keys ---------------------------------------------------------------------------------

def styled_key(r, base):
    """One key spelled as a config, env file or code would spell it."""
    words = base.split("_")
    style = r.randrange(6)
    if style == 0:
        return "_".join(words)
    if style == 1:
        return "_".join(words).upper()
    if style == 2:
        return words[0] + "".join(w.capitalize() for w in words[1:])
    if style == 3:
        return "-".join(words)
    if style == 4:
        return ".".join(words)
    return "_".join(words)


# --- assignment renderers: (before, after, quoted) around the value -------------------------

def render_assignment(r, key, value, force_quote=None):
    """Returns (text, value_in_text) for one assignment line in a random syntax."""
    quoted = force_quote if force_quote is not None else r.random() < 0.6
    q = r.choice(['"', '"', "'"])
    forms_quoted = [
        f'{key} = {q}{{v}}{q}', f'{key}={q}{{v}}{q}', f'"{key}": "{{v}}"', f'"{key}": "{{v}}",', f"{key}: {q}{{v}}{q}",
        f'const {key} = {q}{{v}}{q};', f'let {key} = {q}{{v}}{q};', f'{key} := "{{v}}"', f"'{key}' => '{{v}}',",
        f':{key} => "{{v}}"', f'export {key}="{{v}}"', f'$env:{key} = "{{v}}"', f'{key} = "{{v}}"  # set by ops',
        f'  {key}: "{{v}}"', f'    "{key}": "{{v}}"', f'config["{key}"] = "{{v}}"', f'{key}="{{v}}" \\',
        f'set {key}="{{v}}"', f'private static final String {key} = "{{v}}";', f'var {key} = @"{{v}}";',
        f'connect(host="db", {key}="{{v}}")', f'{key}: str = "{{v}}"', f'ENV {key}="{{v}}"',
        f'{{"user": "app", "{key}": "{{v}}", "host": "db.internal"}}', f"{{ user: 'app', {key}: '{{v}}' }}",
        f'${key} = "{{v}}"', f'  {key} = "{{v}}"', f'{key}: "{{v}}" # rotate monthly', f'"{key}" => "{{v}}",',
        f'curl -d \'{{"user":"bob","{key}":"{{v}}"}}\' https://auth.staging.lan/login', f'{key} = r"{{v}}"',
        f'os.environ["{key}"] = "{{v}}"', f'self.{key} = "{{v}}"', f'    {key}="{{v}}",',
        f'- name: {key}\n  value: "{{v}}"', f'<add key="{key}" value="{{v}}" />',
    ]
    forms_bare = [
        f"{key}={{v}}", f"export {key}={{v}}", f"{key}: {{v}}", f"  {key}: {{v}}", f"{key} = {{v}}",
        f"- {key}={{v}}", f"      - {key}={{v}}", f"{key}={{v}}&user=app", f"?{key}={{v}}", f"{key} => {{v}}",
        f"ENV {key}={{v}}", f"{key}:{{v}}", f"Server=db.internal;User Id=sa;{key}={{v}};Encrypt=true",
        f"jdbc:postgresql://db.internal/app?user=app&{key}={{v}}", f"-D{key}={{v}}", f"  {key} = {{v}}",
        f"username=bob&{key}={{v}}&remember=1", f"[{key}]={{v}}", f"{key}={{v}} # from ops",
        f"    {key}: {{v}}", f"set {key}={{v}}",
    ]
    if quoted:
        form = r.choice(forms_quoted)
    else:
        form = r.choice(forms_bare)
        value = bare_cut(value)
        if not value:
            return None
    at = form.index("{v}")
    return form[:at] + value + form[at + 3:], at, value


def context_lines(r, kind):
    return r.choice(V.CONTEXT_LINES[kind])


def in_file(r, kind):
    """A few neighbouring lines of the same kind of file, to go before and after a line."""
    before = [context_lines(r, kind) + "\n" for _ in range(r.choice([0, 0, 1, 1, 2]))]
    after = ["\n" + context_lines(r, kind) for _ in range(r.choice([0, 1, 1, 2]))]
    return "".join(before), "".join(after)


# --- sample families ----------------------------------------------------------------------

class Generator:
    def __init__(self, seed, words):
        self.r = random.Random(seed)
        self.m = Maker(self.r, *words)

    def sample(self, text, secret, label, search_from=0):
        start, end = encoding.byte_span(text, secret, search_from)
        return {"text": text, "start": start, "end": end, "label": label}

    def assignment(self, key, value, label, kind=None, force_quote=None):
        r = self.r
        rendered = render_assignment(r, key, value, force_quote)
        if rendered is None:
            return None
        line, at, value = rendered
        before, after = in_file(r, kind or r.choice(list(V.CONTEXT_LINES)))
        return self.sample(before + line + after, value, label, len(before) + at)

    def filled(self, template, value, label):
        """`template` holds one {v} where the value goes."""
        head, tail = template.split("{v}", 1)
        return self.sample(head + value + tail, value, label, len(head))

    # positives --------------------------------------------------------------------------
    def password_assignment(self):
        key = styled_key(self.r, self.r.choice(V.PASSWORD_KEYS))
        return self.assignment(key, self.m.human_password(), PW)

    def secret_assignment(self):
        key = styled_key(self.r, self.r.choice(V.SECRET_KEYS))
        return self.assignment(key, self.m.machine_secret(), KEY)

    def password_xml(self):
        r = self.r
        tag = r.choice(["password", "Password", "passwd", "db:password", "adminPassword", "keyPassword", "passphrase",
                        "storePassword", "smtpPassword", "ProxyPassword"])
        value = self.m.human_password().replace("<", "").replace("&", "") or "Kestrel77"
        head = f"{r.choice(['', '  ', '    '])}<{tag}>"
        before, after = in_file(r, "xml")
        text = before + head + value + f"</{tag}>" + after
        return self.sample(text, value, PW, len(before) + len(head))

    def prose_password(self):
        r = self.r
        value = self.m.human_password()
        template = r.choice(V.PROSE_PASSWORD)
        return self.prose(template, value, PW)

    def prose_secret(self):
        value = self.m.machine_secret()
        return self.prose(self.r.choice(V.PROSE_TOKEN), value, KEY)

    def prose(self, template, value, label):
        r = self.r
        text = template.replace("{who}", r.choice(V.NAMES)).replace("{thing}", r.choice(V.THINGS))
        head, tail = text.split("{v}")
        if r.random() < 0.4:
            head = r.choice(V.CHAT_OPENERS) + " " + head
        if r.random() < 0.3:
            tail = tail + " " + r.choice(V.CHAT_CLOSERS)
        return self.sample(head + value + tail, value, label, len(head))

    def flag_password(self):
        r = self.r
        value = bare_cut(self.m.human_password()) or "Kestrel77x"
        return self.filled(r.choice(V.COMMANDS), value, PW)

    def shell_secret(self):
        r = self.r
        value = self.m.machine_secret()
        return self.filled(r.choice(V.SHELL_TOKEN), value, KEY)

    def near_keyword_token(self):
        r = self.r
        value = self.m.machine_secret()
        return self.filled(r.choice(V.LOG_TOKEN), value, KEY)

    def word_password(self):
        """Passwords without digits or symbols: passphrases and plain words, under a password's
        key or in a sentence that names one. The rules doubt these; context decides."""
        r = self.r
        words = [self.m.word() for _ in range(r.choice([1, 1, 2, 3, 4]))]
        if r.random() < 0.3:
            words = [w.capitalize() for w in words]
        value = r.choice(["-", "_", ".", ""]).join(words) if len(words) > 1 else words[0]
        if r.random() < 0.5:
            # Quoted anywhere; bare only where configs put literal values (in code a bare word
            # is a variable: see code_variable).
            key = styled_key(r, r.choice(V.PASSWORD_KEYS))
            if r.random() < 0.5:
                return self.assignment(key, value, PW, force_quote=True)
            kind = r.choice(["env", "yaml", "ini"])
            form = r.choice(V.CONFIG_BARE[kind])
            head, tail = form.replace("{k}", key).split("{v}")
            before, after = in_file(r, kind)
            return self.sample(before + head + value + tail + after, value, PW, len(before) + len(head))
        return self.prose(r.choice(V.PROSE_PASSWORD), value, PW)

    def code_variable(self):
        """A bare identifier assigned to a secret's name in code: a variable, not a value."""
        r, m = self.r, self.m
        key = styled_key(r, r.choice(V.PASSWORD_KEYS + V.SECRET_KEYS))
        words = [r.choice(V.IDENT_WORDS + V.CODE_WORDS) for _ in range(r.randint(1, 3))]
        value = r.choice(["_".join(words), words[0] + "".join(w.capitalize() for w in words[1:])])
        form = r.choice(V.CODE_BARE).replace("{k}", key)
        head, tail = form.split("{v}")
        before, after = in_file(r, "code")
        return self.sample(before + head + value + tail + after, value, O, len(before) + len(head))

    def short_password(self):
        r = self.r
        alphabet = string.ascii_letters + string.digits + "!#$%&*?@"
        value = "".join(r.choice(alphabet) for _ in range(r.randint(4, 6)))
        if r.random() < 0.5:
            return self.assignment(styled_key(r, r.choice(V.PASSWORD_KEYS)), value, PW, force_quote=True)
        return self.prose(r.choice(V.PROSE_PASSWORD), value, PW)

    def pin_in_prose(self):
        r = self.r
        value = str(r.randint(10**5, 10**10))
        template = r.choice(["the wifi password is {v}", "pw: {v}", "the {thing} password is {v}",
                             "password for {thing}: {v}", "the passcode is {v}", "PIN/password: {v}"])
        return self.prose(template, value, PW)

    def plain_secret_value(self):
        """Secrets the rules doubt: 8-15 characters, one character class, or words joined."""
        r = self.r
        kind = r.randrange(4)
        if kind == 0:
            value = "".join(r.choice(string.ascii_letters + string.digits) for _ in range(r.randint(10, 15)))
        elif kind == 1:
            value = "".join(r.choice("ABCDEFGHJKLMNPQRSTUVWXYZ234567") for _ in range(r.randint(16, 32)))
        elif kind == 2:
            value = "".join(r.choice(string.digits) for _ in range(r.randint(16, 24)))
        else:
            value = "-".join(r.choice(V.WORDS) for _ in range(r.randint(4, 6)))
        key = styled_key(r, r.choice(V.SECRET_KEYS))
        return self.assignment(key, value, KEY)

    def word_negative(self):
        """Doubtful values that are not secrets: identifiers, names and settings under a secret's
        key, ordinary words after a password phrase."""
        r, m = self.r, self.m
        kind = r.randrange(5)
        if kind == 0:
            key = styled_key(r, r.choice(V.SECRET_KEYS))
            value = r.choice(["-", "_", ""]).join(r.choice(V.IDENT_WORDS) for _ in range(r.randint(2, 4)))
            return self.assignment(key, value, O)
        if kind == 1:
            key = styled_key(r, r.choice(V.PASSWORD_KEYS + V.SECRET_KEYS))
            return self.assignment(key, r.choice(V.SETTING_WORDS + V.SERVICE_NAMES), O)
        if kind == 2:
            return self.prose(r.choice(V.PROSE_WORD_NEGATIVE), m.ordinary_word(), O)
        if kind == 3:
            return self.prose(r.choice(V.PROSE_NEGATIVE)[0], r.choice(V.SERVICE_NAMES), O)
        key = styled_key(r, r.choice(V.SECRET_KEYS))
        return self.assignment(key, m.identifier(), O)

    # negatives --------------------------------------------------------------------------
    def negative_assignment(self):
        r = self.r
        m = self.m
        kind = r.randrange(11)
        if kind == 0:  # identifier or code reference under a secret's key
            key = styled_key(r, r.choice(V.PASSWORD_KEYS + V.SECRET_KEYS))
            return self.assignment(key, r.choice([m.identifier(), m.code_ref()]), O, "code")
        if kind == 1:  # template or environment reference
            key = styled_key(r, r.choice(V.PASSWORD_KEYS + V.SECRET_KEYS))
            return self.assignment(key, m.template_ref(), O, force_quote=True)
        if kind == 2:  # placeholder
            key = styled_key(r, r.choice(V.PASSWORD_KEYS + V.SECRET_KEYS))
            return self.assignment(key, m.placeholder(), O)
        if kind == 3:  # keys that describe a secret: hashes, lengths, names, types
            base, maker = r.choice(self.describing_keys())
            return self.assignment(styled_key(r, base), maker(), O)
        if kind == 4:  # hash words with digests
            base = r.choice(V.HASH_KEYS)
            return self.assignment(styled_key(r, base), r.choice([m.hexdigest(), "sha256:" + m.hexdigest(64)]), O)
        if kind == 5:  # ids
            base = r.choice(V.ID_KEYS)
            return self.assignment(styled_key(r, base), r.choice([m.uuid(), m.uuid(), m.hexdigest(24), str(r.randint(1000, 10**9))]), O)
        if kind == 6:  # versions
            return self.assignment(styled_key(r, r.choice(V.VERSION_KEYS)), m.version(), O)
        if kind == 7:  # paths and URLs
            key = styled_key(r, r.choice(V.PATH_KEYS))
            return self.assignment(key, m.path(), O, force_quote=True)
        if kind == 8:  # interface texts
            key = styled_key(r, r.choice(V.UI_KEYS))
            return self.assignment(key, r.choice(V.UI_SENTENCES), O, force_quote=True)
        if kind == 9:  # ordinary settings next to secret words
            key = styled_key(r, r.choice(V.PASSWORD_KEYS + V.SECRET_KEYS))
            return self.assignment(key, r.choice(V.SETTING_WORDS), O)
        # ordinary keys with ordinary values
        key = styled_key(r, r.choice(V.PLAIN_KEYS))
        return self.assignment(key, r.choice([m.identifier(), r.choice(V.WORDS), m.version(), r.choice(V.HOSTS)]), O)

    def describing_keys(self):
        m, r = self.m, self.r
        return [
            ("password_hash", lambda: r.choice(["$2b$12$", "$argon2id$v=19$m=65536$", "pbkdf2_sha256$260000$"]) + m.machine_secret()[:30]),
            ("password_hash", m.hexdigest), ("token_hash", m.hexdigest), ("secret_digest", m.hexdigest),
            ("password_length", lambda: str(r.randint(6, 64))), ("min_password_length", lambda: str(r.randint(6, 20))),
            ("max_tokens", lambda: str(r.choice([256, 1024, 4096, 8192]))), ("token_type", lambda: r.choice(["bearer", "Bearer", "jwt", "refresh", "access"])),
            ("secret_name", lambda: r.choice(["prod/db/credentials", "app-secrets", "stripe-webhook", m.identifier()])),
            ("token_expiry", lambda: r.choice(["3600", "1h", "30d", "2026-01-01T00:00:00Z"])),
            ("password_policy", lambda: r.choice(["strict", "default", "nist-800-63b"])),
            ("api_key_id", m.uuid), ("access_key_name", m.identifier), ("token_url", m.path),
            ("secret_version", m.version), ("password_salt_rounds", lambda: str(r.randint(8, 14))),
            ("public_key", lambda: "ssh-ed25519 " + m.machine_secret()), ("publishable_key", lambda: "pk_" + m.machine_secret()),
            ("csrf_token", m.machine_secret), ("page_token", m.machine_secret), ("next_page_token", m.machine_secret),
            ("password_reset_url", m.path), ("token_endpoint", m.path), ("secret_ref", m.path),
        ]

    def hash_context(self):
        r, m = self.r, self.m
        value = r.choice([m.hexdigest(), m.hexdigest(40), m.hexdigest(64), m.hexdigest(7)])
        return self.filled(r.choice(V.HASH_LINES), value, O)

    def uuid_context(self):
        r, m = self.r, self.m
        value = m.uuid()
        return self.filled(r.choice(V.UUID_LINES), value, O)

    def prose_negative(self):
        r = self.r
        template, word = r.choice(V.PROSE_NEGATIVE)
        word = (word if word else self.m.ordinary_word()).replace("{who}", r.choice(V.NAMES))
        return self.prose(template, word, O)

    def ui_sentence(self):
        r = self.r
        sentence = r.choice(V.UI_SENTENCES)
        key = styled_key(r, r.choice(V.UI_KEYS + ["password", "password_label", "secret"]))
        return self.assignment(key, sentence, O, "code", force_quote=True)

    def non_secret_token(self):
        r, m = self.r, self.m
        value = r.choice([m.version(), m.uuid(), m.hexdigest(), m.identifier(), r.choice(V.LOOKALIKES)])
        return self.filled(r.choice(V.NEUTRAL_LINES), value, O)

    def lookalike_prose(self):
        r = self.r
        value = r.choice(V.LOOKALIKES)
        return self.filled(r.choice(V.LOOKALIKE_LINES), value, O)

    FAMILIES = [
        ("password_assignment", 14), ("secret_assignment", 12), ("password_xml", 3), ("prose_password", 12),
        ("prose_secret", 5), ("flag_password", 4), ("shell_secret", 4), ("near_keyword_token", 4),
        ("negative_assignment", 22), ("hash_context", 5), ("uuid_context", 3), ("prose_negative", 8),
        ("ui_sentence", 3), ("non_secret_token", 3), ("lookalike_prose", 3),
        ("word_password", 9), ("short_password", 2), ("pin_in_prose", 1), ("plain_secret_value", 4),
        ("word_negative", 12), ("code_variable", 5),
    ]

    def one(self):
        names = [n for n, _ in self.FAMILIES]
        weights = [w for _, w in self.FAMILIES]
        while True:
            family = self.r.choices(names, weights)[0]
            s = getattr(self, family)()
            if s is not None and s["end"] > s["start"]:
                s["family"] = family
                return s


def check(sample):
    """The span must cut the text where the generator put the value, and encode to 96 ids."""
    data = sample["text"].encode("utf-8")
    assert 0 <= sample["start"] < sample["end"] <= len(data), sample
    data[sample["start"]:sample["end"]].decode("utf-8")
    assert len(encoding.encode(sample["text"], sample["start"], sample["end"])) == encoding.WIDTH
    assert sample["label"] in (O, KEY, PW)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "data"))
    parser.add_argument("--seed", type=int, default=20261213)
    parser.add_argument("--train", type=int, default=30000)
    parser.add_argument("--valid", type=int, default=4000)
    args = parser.parse_args()

    os.makedirs(args.out, exist_ok=True)
    # Separate streams: the validation set is drawn independently, and duplicates of training
    # texts are removed from it so that it measures generalisation.
    words = lexicon.load()
    gen = Generator(args.seed, words)
    seen = set()
    train = []
    while len(train) < args.train:
        s = gen.one()
        key = (s["text"], s["start"])
        if key in seen:
            continue
        seen.add(key)
        check(s)
        train.append(s)
    gen = Generator(args.seed + 1, words)
    valid = []
    while len(valid) < args.valid:
        s = gen.one()
        if (s["text"], s["start"]) in seen:
            continue
        seen.add((s["text"], s["start"]))
        check(s)
        valid.append(s)
    for name, rows in (("train.jsonl", train), ("valid.jsonl", valid)):
        with open(os.path.join(args.out, name), "w", encoding="utf-8") as f:
            for s in rows:
                f.write(json.dumps(s, ensure_ascii=False, sort_keys=True) + "\n")
    counts = {}
    for s in train:
        counts[s["label"]] = counts.get(s["label"], 0) + 1
    print(f"train {len(train)} {counts}; valid {len(valid)} -> {args.out}")


if __name__ == "__main__":
    main()
