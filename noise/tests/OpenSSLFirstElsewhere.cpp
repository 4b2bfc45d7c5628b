// A library loaded with a program that uses OpenSSL in its own initialiser, before any
// initialiser of the program runs: OpenSSL arms its own exit handler then.

#include <openssl/crypto.h>

namespace {

__attribute__((constructor)) void useOpenSSLFirst() { OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr); }

} // namespace

// Referenced by the program, so that the library is loaded with it.
extern "C" int openSSLUsedFirstElsewhere() { return 1; }
