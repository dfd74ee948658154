"""Test certificates: made by the console's certificate module, shared with
the simulator."""

from console.certs import *  # noqa: F401,F403
from console.certs import CURVE, OTHER_HOST, _openssl  # noqa: F401
