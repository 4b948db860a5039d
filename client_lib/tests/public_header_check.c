/* Compiles the public header as C and reports the record layout seen from C. */
#include <stddef.h>

#include "zelclient.h"

size_t zel_c_sizeof_zt_session(void) { return sizeof(zt_session); }
size_t zel_c_offsetof_socket_type(void) { return offsetof(zt_session, socket_type); }
