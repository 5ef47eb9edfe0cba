"""Encoding of one candidate (text, start..end of the secret) into the model's fixed input row.

The engine encodes the same way in C++; golden.json carries the ids so both sides can be compared.
Offsets are byte offsets into the UTF-8 text.
"""

LEFT = 32
SECRET = 40
RIGHT = 24
WIDTH = LEFT + SECRET + RIGHT  # 96
VOCAB = 3 * 256  # one byte alphabet per segment; id 0 is padding
PAD = 0


def _segment(data: bytes, segment: int) -> list:
    # Bytes 0..2 share id 3 so that 0 stays free for padding.
    return [(b if b >= 3 else 3) + 256 * segment for b in data]


def encode_bytes(data: bytes, start: int, end: int) -> list:
    if not (0 <= start <= end <= len(data)):
        raise ValueError(f"span {start}..{end} outside text of {len(data)} bytes")
    ids = _segment(data[max(0, start - LEFT):start], 0)
    ids += _segment(data[start:min(end, start + SECRET)], 1)
    ids += _segment(data[end:min(len(data), end + RIGHT)], 2)
    return ids + [PAD] * (WIDTH - len(ids))


def encode(text: str, start: int, end: int) -> list:
    """`start`/`end` are byte offsets into text's UTF-8 encoding."""
    return encode_bytes(text.encode("utf-8"), start, end)


def byte_span(text: str, secret: str, occurrence_from: int = 0) -> tuple:
    """Byte offsets of `secret` in `text`, searching from character index `occurrence_from`."""
    i = text.index(secret, occurrence_from)
    start = len(text[:i].encode("utf-8"))
    return start, start + len(secret.encode("utf-8"))
