"""Hand-written candidates in phrasings the generator does not use. The model never trains on
them; train.py reports how it does here, as a check that it learned more than the templates.
"""

import encoding

# (text, candidate, label); the candidate is the first occurrence of the string in the text.
CASES = [
    # passwords in chat and mail
    ("can you log into the staging box? user is deploy, the pw is Brisket!44", "Brisket!44", "PASSWORD"),
    ("Reminder: guest wifi password this week is Pancake-Sunday9", "Pancake-Sunday9", "PASSWORD"),
    ("ok I changed it. new password: r0ll3r-Sk8s", "r0ll3r-Sk8s", "PASSWORD"),
    ("if it asks for a password try Gr33nTea2019 first", "Gr33nTea2019", "PASSWORD"),
    ("the shared mailbox password is still Octob3r$Rain", "Octob3r$Rain", "PASSWORD"),
    ("Sorry, the password for the alarm panel is 7731#North", "7731#North", "PASSWORD"),
    ("mein Passwort für den Drucker ist Kaffee&Kuchen5", "Kaffee&Kuchen5", "PASSWORD"),
    ("el password del servidor es Tortuga_88", "Tortuga_88", "PASSWORD"),
    ("the password is hamburger", "hamburger", "PASSWORD"),
    ("wifi pw is purplemonkeydishwasher", "purplemonkeydishwasher", "PASSWORD"),
    # passwords in configs and code
    ("spring.datasource.password=Wh1sk3y_Tango", "Wh1sk3y_Tango", "PASSWORD"),
    ("  POSTGRES_PASSWORD: \"s3cure-Pelmeni-77\"", "s3cure-Pelmeni-77", "PASSWORD"),
    ("ansible_become_password: Rainbow7Trout", "Rainbow7Trout", "PASSWORD"),
    ('db = psycopg2.connect(dbname="app", user="app", password="Gnocchi#2024")', "Gnocchi#2024", "PASSWORD"),
    ("Data Source=sql01;Initial Catalog=crm;User ID=crm;Password=Qu1nce-Plum;", "Qu1nce-Plum", "PASSWORD"),
    ("<Password>Cedar!Trail31</Password>", "Cedar!Trail31", "PASSWORD"),
    ("SMTP_PASS=hedgehog-autumn-42", "hedgehog-autumn-42", "PASSWORD"),
    ("bind_password = 'Sn0wy.Owl.Park'", "Sn0wy.Owl.Park", "PASSWORD"),
    # machine secrets
    ("JWT_SIGNING_SECRET=Qm9vdHN0cmFwU2VjcmV0S2V5Rm9yVGVzdHM2Nzg5", "Qm9vdHN0cmFwU2VjcmV0S2V5Rm9yVGVzdHM2Nzg5", "API_KEY"),
    ('headers = {"X-Auth-Token": "c2f1e0b6a97d4b3e8f5a1d2c3b4a5968"}', "c2f1e0b6a97d4b3e8f5a1d2c3b4a5968", "API_KEY"),
    ("stripeSecret: 'zq4K8vT2mN9pL1xR7cY3wB6hJ5gD0sFe'", "zq4K8vT2mN9pL1xR7cY3wB6hJ5gD0sFe", "API_KEY"),
    ("here is the service token for the exporter: 9sKd82jLqP0xVb71MmZtR4cW", "9sKd82jLqP0xVb71MmZtR4cW", "API_KEY"),
    ("client_secret: 4a1F-9bQz_77LpXe-Rt2Mv8Ny0Ks", "4a1F-9bQz_77LpXe-Rt2Mv8Ny0Ks", "API_KEY"),
    ("ENCRYPTION_KEY=\"6b3a9f1e0c2d4b5a8e7f6d5c4b3a2910\"", "6b3a9f1e0c2d4b5a8e7f6d5c4b3a2910", "API_KEY"),
    # not secrets
    ("password_reset_token_ttl = 3600", "3600", "O"),
    ("the password is case-sensitive, check caps lock", "case-sensitive", "O"),
    ("your password was rejected by the server", "rejected", "O"),
    ("password: <enter at runtime>", "<enter at runtime>", "O"),
    ("pw = getpass.getpass()", "getpass.getpass(", "O"),
    ("password = self.cleaned_data['password']", "self.cleaned_data['password']", "O"),
    ("DB_PASSWORD=${DB_PASSWORD:-}", "${DB_PASSWORD:-}", "O"),
    ("api_key = settings.STRIPE_KEY", "settings.STRIPE_KEY", "O"),
    ("token = request.headers.get('Authorization')", "request.headers.get('Authorization'", "O"),
    ("commit_sha: 8d1e5f0a3b9c2d7e6f4a1b0c9d8e7f6a5b4c3d2e", "8d1e5f0a3b9c2d7e6f4a1b0c9d8e7f6a5b4c3d2e", "O"),
    ("sha1sum: 5baa61e4c9b93f3f0682250b6cf8331b7ee68fd8  release.tar", "5baa61e4c9b93f3f0682250b6cf8331b7ee68fd8", "O"),
    ("trace_id=0af7651916cd43dd8448eb211c80319c", "0af7651916cd43dd8448eb211c80319c", "O"),
    ("image: registry.local/app:2.31.4-alpine", "2.31.4-alpine", "O"),
    ('placeholder="Type your password"', "Type your password", "O"),
    ("secret_backend: kubernetes", "kubernetes", "O"),
    ("PASSWORD_MIN_LENGTH=12", "12", "O"),
    ("token_cache_dir: /var/cache/app/tokens", "/var/cache/app/tokens", "O"),
    ("the password policy is documented in the wiki", "documented", "O"),
    ("api_token: ENC[AES256_GCM,data:abc,type:str]", "ENC[AES256_GCM,data:abc,type:str]", "O"),
    ("password for root is the usual one", "the", "O"),
]


def cases():
    out = []
    for text, candidate, label in CASES:
        start, end = encoding.byte_span(text, candidate)
        out.append({"text": text, "start": start, "end": end, "label": label})
    return out
