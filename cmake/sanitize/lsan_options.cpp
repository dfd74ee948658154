// Linked into the programs of the ASan+UBSan build (SANITIZE=address).
//
// The leak check looks for pointers at aligned addresses only, and libavro
// lays the parts of a generic value out packed: the pointer from a decoded
// string or bytes field to its buffer then sits unaligned, and every buffer
// of a value still in use (a request a task is serving when the agent is
// stopped and checks) is reported leaked.  Unaligned pointers count too; a
// block nothing points to at all is still reported.  LSAN_OPTIONS may
// still say otherwise.
extern "C" const char* __lsan_default_options() { return "use_unaligned=1"; }
