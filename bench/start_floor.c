/* The floor of any process that loads what zorvik-agent loads at start: a
   program that does nothing, linked as the agent is (PIE, bound at load)
   against the same shared libraries, libplist, libssl, libcrypto, libm and
   libc. The calls below never run; they keep each library needed. */
#include <math.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <plist/plist.h>

int main(int argc, char** argv) {
  (void)argv;
  if (argc > 1000) {
    SSL_CTX_free(SSL_CTX_new(TLS_method()));
    plist_free(plist_new_dict());
    return (int)cos((double)argc) + (int)OpenSSL_version_num();
  }
  return 0;
}
