// Found before protobuf's own map_field.h in the ThreadSanitizer build only. Debian's libprotobuf
// is built without ThreadSanitizer, and under __SANITIZE_THREAD__ this header gives MapFieldBase
// two more members ahead of the others: code compiled with it would lay map fields out otherwise
// than the library, whose clean-up of a map field then reads a null arena and repeated field
// from them (a SEGV in every reply that fills one). The header is read as the library was built;
// everything else, libstdc++'s race annotations among it, keeps the macro.
#pragma push_macro("__SANITIZE_THREAD__")
#undef __SANITIZE_THREAD__
#include_next <google/protobuf/map_field.h>
#pragma pop_macro("__SANITIZE_THREAD__")
