"""Secrets in what the console shows, prints and keeps: masked the way the
agent masks them in its own log, so the console never writes or shows a
password the router's log would have hidden.

A setting is secret when its key (any letter case) contains "pass", "psk",
"secret" or "token", or ends in "key" (so the activation key is).  In texts
(VPN bridge scripts, one command a line or comma-separated) the value of
every password parameter is masked, read as the bridge's command tool reads
a line: words split at spaces outside double quotes, "/NAME:value" or
"/NAME=value" (also "-" for "/"), the name in any case and abbreviated to
any prefix of "password" or a secret key; "/PASSWORD value" masks the next
word."""

import re

MASKED = "******"


def is_secret_key(key):
    k = key.lower()
    return any(w in k for w in ("pass", "psk", "secret", "token")) or k.endswith("key")


def _secret_parameter(name):
    return bool(name) and ("password".startswith(name.lower()) or is_secret_key(name))


def _ends_command(c):
    return c in ",\n\r"


def _word_at(line, at):
    """(raw, text, end): the word from `at` as written and as the tool
    reads it (quotes and tabs dropped)."""
    quoted, end, text = False, at, []
    while end < len(line) and not _ends_command(line[end]) and (quoted or line[end] != " "):
        c = line[end]
        end += 1
        if c == '"':
            quoted = not quoted
        elif c != "\t":
            text.append(c)
    return line[at:end], "".join(text), end


def _is_parameter(text):
    return len(text) >= 2 and text[0] in "/-"


def _script_end(text, last):
    # The agent strips the brackets around a whole script before the tool
    # sees it: they are no part of the last value and stay after the mask.
    if not last:
        return ""
    kept = text.rstrip("]")
    return text[len(kept):] if kept else ""


def _masked_word(raw, text, last):
    """(the word, masked if a secret parameter; whether the next word is its value)"""
    if not _is_parameter(text):
        return raw, False
    sep = text.find(":")
    if sep < 0:
        sep = text.find("=")
    name = text[1:] if sep < 0 else text[1:sep]
    if not _secret_parameter(name):
        return raw, False
    if sep < 0:
        return raw, text[0] == "/"
    if sep + 1 == len(text):
        return raw, False
    out, quoted, seen = [], False, 0
    for c in raw:
        out.append(c)
        if c == '"':
            quoted = not quoted
        elif c != "\t":
            seen += 1
            if seen - 1 == sep:
                break
    out.append(MASKED)
    if quoted:
        out.append('"')
    out.append(_script_end(text, last))
    return "".join(out), False


def mask_command_passwords(text):
    out, mask_next, i = [], False, 0
    while i < len(text):
        c = text[i]
        if c == " " or _ends_command(c):
            if _ends_command(c):
                mask_next = False
            out.append(c)
            i += 1
            continue
        raw, word, end = _word_at(text, i)
        if mask_next and not _is_parameter(word):
            mask_next = False
            out.append(MASKED + _script_end(word, end == len(text)))
        else:
            masked, mask_next = _masked_word(raw, word, end == len(text))
            out.append(masked)
        i = end
    return "".join(out)


def mask_secrets(v):
    """A copy of `v` with every member of a secret name, at any depth,
    masked (unless its value is an object or a list), and every other text
    with its command passwords masked."""
    if isinstance(v, list):
        return [mask_secrets(e) for e in v]
    if isinstance(v, str):
        return mask_command_passwords(v)
    if not isinstance(v, dict):
        return v
    out = {}
    for name, value in v.items():
        if isinstance(value, (dict, list)):
            out[name] = mask_secrets(value)
        else:
            out[name] = MASKED if is_secret_key(name) else mask_secrets(value)
    return out


_NAMED_VALUE = re.compile(r'(?P<q>"?)(?P<name>[A-Za-z0-9_.-]+)(?P=q)(?P<sep>\s*[:=]\s*)'
                          r'(?P<value>"(?:[^"\\]|\\.)*"|[^\s,\[\]{}]+)')


def mask_log_text(text):
    """A log line of the agent's (or any program's) with secrets masked:
    `name: value`, `name=value` and `"name": "value"` of a secret name, in
    JSON or in a printed map, and command passwords."""
    def masked(m):
        if not is_secret_key(m.group("name")):
            return m.group(0)
        value = MASKED if not m.group("value").startswith('"') else '"%s"' % MASKED
        return m.group("q") + m.group("name") + m.group("q") + m.group("sep") + value
    return mask_command_passwords(_NAMED_VALUE.sub(masked, text))
