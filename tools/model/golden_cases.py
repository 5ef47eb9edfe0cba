"""Hand-written candidates whose encodings and logits are saved at export (golden.json), so the
engine can check its encoder and interpreter against torch. They cover the encoding's edges:
offset 0, a candidate ending the text, secrets longer than the 40-byte window, more left context
than the 32-byte window, multi-byte UTF-8, bytes below 3.
"""

import encoding

# (text, candidate, label); the candidate is the first occurrence of the string in the text.
CASES = [
    # passwords
    ("the wifi pw is Kestrel-77!", "Kestrel-77!", "PASSWORD"),
    ("my password for the vpn is now Harbor#2031 thanks", "Harbor#2031", "PASSWORD"),
    ('DB_PASSWORD="t0mat0-Sunset-91"\nDB_HOST=db.internal', "t0mat0-Sunset-91", "PASSWORD"),
    ("  <password>Quartz!Lagoon42</password>", "Quartz!Lagoon42", "PASSWORD"),
    ("das WLAN-Passwort ist Bärchen-2024!", "Bärchen-2024!", "PASSWORD"),
    ("пароль от роутера: Сибирь#77", "Сибирь#77", "PASSWORD"),
    ("mysql -u root --password=Ember.Falcon99 app", "Ember.Falcon99", "PASSWORD"),
    # API keys and tokens
    ('api_key = "q8Vd2LxT0pRz7mWnY4bKc6HsJ1fGa3Ue"', "q8Vd2LxT0pRz7mWnY4bKc6HsJ1fGa3Ue", "API_KEY"),
    ("export API_TOKEN=tok_Zx81LmQwErTy55UiOpAsDfGh", "tok_Zx81LmQwErTy55UiOpAsDfGh", "API_KEY"),
    ('"client_secret": "f3Kq9-Xw2_Lm8Rt7Vb1Nc4Hj6Gz0PsDa",', "f3Kq9-Xw2_Lm8Rt7Vb1Nc4Hj6Gz0PsDa", "API_KEY"),
    ("here's the api key: 7hG2kL9mN4pQ8rS1tV5wX3yZ6aB0cD2e", "7hG2kL9mN4pQ8rS1tV5wX3yZ6aB0cD2e", "API_KEY"),
    # a secret longer than the 40-byte window
    ("SECRET_KEY_BASE=9fK2mQ7xL4vB8nR1tY6wE3zU5iO0pA2sD7fG1hJ4kL8zX3cV6bN9mQ2w",
     "9fK2mQ7xL4vB8nR1tY6wE3zU5iO0pA2sD7fG1hJ4kL8zX3cV6bN9mQ2w", "API_KEY"),
    # more than 32 bytes of left context
    ("# service account used by the nightly export job\nexport_job_token = 'Wq5Er8Ty1Ui4Op7As0Df3Gh6Jk9Lz2Xc'",
     "Wq5Er8Ty1Ui4Op7As0Df3Gh6Jk9Lz2Xc", "API_KEY"),
    # the candidate ends the text (no right context)
    ("token: Mb7Nv4Cx1Zl8Kj5Hg2Fd9Sa6Pq3Wo0Ei", "Mb7Nv4Cx1Zl8Kj5Hg2Fd9Sa6Pq3Wo0Ei", "API_KEY"),
    # the candidate starts the text (no left context)
    ("Kestrel-77! is what I typed", "Kestrel-77!", "PASSWORD"),
    # negatives
    ("password = user_password", "user_password", "O"),
    ("password: ${DB_PASSWORD}", "${DB_PASSWORD}", "O"),
    ('label="Enter your password"', "Enter your password", "O"),
    ("commit 3f9a2c7e1b4d5a6f7e8d9c0b1a2f3e4d5c6b7a8f", "3f9a2c7e1b4d5a6f7e8d9c0b1a2f3e4d5c6b7a8f", "O"),
    ("sha256: 2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae",
     "2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae", "O"),
    ('request_id="6f1c2b9e-8a4d-4c3b-9e2f-1a7d5c8b0e34"', "6f1c2b9e-8a4d-4c3b-9e2f-1a7d5c8b0e34", "O"),
    ("version = 2.14.0-rc1", "2.14.0-rc1", "O"),
    ("password_file: /run/secrets/db_password", "/run/secrets/db_password", "O"),
    ("the password is incorrect, try again", "incorrect", "O"),
    ("secret = config.get_secret()", "config.get_secret(", "O"),
    ("api_key: YOUR_API_KEY_HERE", "YOUR_API_KEY_HERE", "O"),
    ("token_type = bearer", "bearer", "O"),
    ("le mot de passe est incorrect — réessayez", "incorrect", "O"),
    # control bytes map to id 3
    ("pw=\x01\x02Ab9!xyz\x00", "\x01\x02Ab9!xyz\x00", "PASSWORD"),
]


def cases():
    out = []
    for text, candidate, label in CASES:
        start, end = encoding.byte_span(text, candidate)
        out.append((text, start, end, label))
    return out
