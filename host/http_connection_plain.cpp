// HTTP_Connection over plain TCP; TLS is instantiated on its own, so that the
// two compile side by side.
#include "host/http_connection_impl.h"

template class HTTP_Connection<Plain_Stream>;
