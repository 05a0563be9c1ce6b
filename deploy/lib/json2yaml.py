#!/usr/bin/env python3
"""Writes JSON from standard input as plain YAML on standard output.

  json2yaml.py            one document
  json2yaml.py --stream   a JSON array, written as a stream of documents

Block style throughout; strings in double quotes (JSON's escapes are YAML's
too), or as a literal block when they are lines of printable text; keys bare
where YAML reads them as the same string. Jsonnet's own YAML output is far
too slow for the objects under deploy/.
"""
import json
import re
import sys

BARE_KEY = re.compile(r"[A-Za-z_][A-Za-z0-9_./-]*")
# Words YAML 1.1 readers take for booleans or null.
RESERVED = {"y", "n", "yes", "no", "on", "off", "true", "false", "null"}


def key(k):
    if BARE_KEY.fullmatch(k) and k.lower() not in RESERVED:
        return k
    return json.dumps(k, ensure_ascii=False)


def scalar(v):
    if isinstance(v, dict):
        return "{}"
    if isinstance(v, list):
        return "[]"
    return json.dumps(v, ensure_ascii=False)


def is_block(v):
    return (isinstance(v, str) and v.endswith("\n") and not v.endswith("\n\n") and "\n" in v[:-1]
            and not v.startswith(" ") and all(c == "\n" or c.isprintable() for c in v))


def block(v, indent):
    return [" " * indent + line if line else "" for line in v[:-1].split("\n")]


def nested(v):
    return isinstance(v, (dict, list)) and len(v) > 0


def lines(v, indent):
    """The lines of a non-empty mapping or sequence whose entries start at indent."""
    out = []
    pad = " " * indent
    if isinstance(v, dict):
        for k, x in v.items():
            head = pad + key(k) + ":"
            if isinstance(x, dict) and x:
                out += [head] + lines(x, indent + 2)
            elif isinstance(x, list) and x:
                out += [head] + lines(x, indent)
            elif is_block(x):
                out += [head + " |"] + block(x, indent + 2)
            else:
                out.append(head + " " + scalar(x))
    else:
        for x in v:
            if nested(x):
                inner = lines(x, indent + 2)
                out += [pad + "- " + inner[0][indent + 2:]] + inner[1:]
            elif is_block(x):
                out += [pad + "- |"] + block(x, indent + 2)
            else:
                out.append(pad + "- " + scalar(x))
    return out


def document(v):
    return "\n".join(lines(v, 0)) if nested(v) else scalar(v)


def main():
    value = json.load(sys.stdin)
    if sys.argv[1:] == ["--stream"]:
        sys.stdout.write("".join("---\n" + document(d) + "\n" for d in value))
    elif not sys.argv[1:]:
        sys.stdout.write(document(value) + "\n")
    else:
        sys.exit("usage: json2yaml.py [--stream] < JSON")


main()
