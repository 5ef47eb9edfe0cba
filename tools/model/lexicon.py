"""English words by part of speech from Debian's WordNet (wordnet-base), for the generator:
concrete nouns (animals, plants, food, things) are what people make word passwords from;
adjectives and adverbs are what follows "the password is" when no password does.
"""

import os
import re

WORDNET = "/usr/share/wordnet"
CONCRETE = {"05", "06", "13", "17", "20"}  # lexicographer files: animal, artifact, food, object, plant
WORD = re.compile(r"[a-z]{4,10}")


def _index(pos):
    """lemma -> number of senses tagged in the WordNet corpus (a rough frequency)."""
    counts = {}
    with open(os.path.join(WORDNET, f"index.{pos}"), encoding="utf-8") as f:
        for line in f:
            if line.startswith("  "):
                continue
            fields = line.split()
            pointers = int(fields[3])
            counts[fields[0]] = int(fields[5 + pointers])
    return counts


def load():
    """(nouns, modifiers) as sorted lists, or raises SystemExit naming the missing package."""
    if not os.path.isfile(os.path.join(WORDNET, "data.noun")):
        raise SystemExit("WordNet not found: install it with scripts/install-deps --model-training")
    adjectives, adverbs, nouns_index = _index("adj"), _index("adv"), _index("noun")
    nouns = set()
    with open(os.path.join(WORDNET, "data.noun"), encoding="utf-8") as f:
        for line in f:
            if line.startswith("  "):
                continue
            fields = line.split()
            if fields[1] not in CONCRETE:
                continue
            for i in range(int(fields[3], 16)):
                word = fields[4 + 2 * i]
                if WORD.fullmatch(word) and word not in adjectives and word not in adverbs:
                    nouns.add(word)
    modifiers = {w for w, tagged in list(adjectives.items()) + list(adverbs.items())
                 if tagged >= 1 and re.fullmatch(r"[a-z]{3,12}", w) and w not in nouns_index}
    return sorted(nouns), sorted(modifiers)
