"""The console masks secrets as the agent's log does (the same forms of a
password parameter, the same secret names), and in log lines it prints."""

import pytest

from console.masking import mask_command_passwords, mask_log_text, mask_secrets


@pytest.mark.parametrize("text, want", [
    ("CascadePasswordSet t1 /PASSWORD:s3cr /TYPE:standard", "CascadePasswordSet t1 /PASSWORD:****** /TYPE:standard"),
    ("x /p:s3cr", "x /p:******"),  # any prefix of the name
    ("x -PASSWORD=s3cr", "x -PASSWORD=******"),
    ('x "/PASSWORD:a b" /TYPE:standard', 'x "/PASSWORD:******" /TYPE:standard'),
    ('x /PASSWORD:"a ""b c" /TYPE:standard', "x /PASSWORD:****** /TYPE:standard"),
    ("x /PASS\tWORD:s3cr", "x /PASS\tWORD:******"),
    ('x /PASSWORD "s3 cr"', "x /PASSWORD ******"),
    ("x /PASSWORD /TYPE:standard", "x /PASSWORD /TYPE:standard"),
    ("IPsecEnable /L2TP:yes /PSK:s3cr", "IPsecEnable /L2TP:yes /PSK:******"),
    ("[CascadePasswordSet t /TYPE:standard /PASSWORD:s3cr]", "[CascadePasswordSet t /TYPE:standard /PASSWORD:******]"),
    ('a /PASSWORD "x,b s3cr\nc /PASSWORD:s3cr', "a /PASSWORD ******,b s3cr\nc /PASSWORD:******"),
    ('a/PASSWORD:x "quoted / text"', 'a/PASSWORD:x "quoted / text"'),
    ("/", "/"),
])
def test_command_passwords(text, want):
    assert mask_command_passwords(text) == want


def test_secret_names_at_any_depth():
    got = mask_secrets({"activationKey": "K", "web": {"pass": "p", "port": "443"}, "list": [{"psk": "x"}],
                        "cmd": ["vpncmd", "/PASSWORD:s"], "nested": {"token": {"a": "kept"}}, "n": 1})
    assert got == {"activationKey": "******", "web": {"pass": "******", "port": "443"}, "list": [{"psk": "******"}],
                   "cmd": ["vpncmd", "/PASSWORD:******"], "nested": {"token": {"a": "kept"}}, "n": 1}


@pytest.mark.parametrize("line, want", [
    ("activationHandlers.cpp:125: Adding Activation Info as: map[key:K-1 status:ACTIVATED]",
     "activationHandlers.cpp:125: Adding Activation Info as: map[key:****** status:ACTIVATED]"),
    ('    "key": "K-\\"1",', '    "key": "******",'),
    ("web pass=hunter2 port=443", "web pass=****** port=443"),
    ("at 12:30:00 ok", "at 12:30:00 ok"),
])
def test_log_lines(line, want):
    assert mask_log_text(line) == want
