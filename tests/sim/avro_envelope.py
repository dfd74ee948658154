"""The Avro envelope and file stream records: the manager's side lives in
the console package, shared by the simulator and the console."""

from console.avro_envelope import *  # noqa: F401,F403
from console.avro_envelope import ENVELOPE_DEFAULTS, GET_FILE_DEFAULTS  # noqa: F401
