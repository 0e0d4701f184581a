// HTTP_Connection over TLS; plain TCP is instantiated on its own, so that the
// two compile side by side.
#include "host/http_connection_impl.h"

template class HTTP_Connection<TLS_Stream>;
