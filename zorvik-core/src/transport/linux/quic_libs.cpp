#include "transport/linux/quic_libs.hpp"

#include <dlfcn.h>

#include <string>

#include "common/dynamic_library.hpp"

namespace zorvik_core::transport::quic_linux {

using zorvik::Error;
using zorvik::fail;
using zorvik::Result;

namespace {

// The shared objects loaded, by the names of the releases the build was
// configured against; the crypto back-end brings the other two.
constexpr const char* kNgtcp2CryptoFile = ZORVIK_NGTCP2_CRYPTO_GNUTLS_SONAME;
constexpr const char* kNgtcp2File = ZORVIK_NGTCP2_SONAME;
constexpr const char* kGnutlsFile = ZORVIK_GNUTLS_SONAME;

Result<QuicLibs> load() {
  const char* context = "load the QUIC libraries";
  // Kept for the life of the process: connections and callbacks point into them.
  void* crypto = dlopen(kNgtcp2CryptoFile, RTLD_NOW | RTLD_LOCAL);
  if (!crypto) return fail(Error(zorvik::dl_error()).context(context));
  void* ng = dlopen(kNgtcp2File, RTLD_NOW | RTLD_LOCAL);
  if (!ng) return fail(Error(zorvik::dl_error()).context(context));
  void* tls = dlopen(kGnutlsFile, RTLD_NOW | RTLD_LOCAL);
  if (!tls) return fail(Error(zorvik::dl_error()).context(context));
  QuicLibs t{};
  const char* missing = nullptr;
#define ZV_RESOLVE(handle, field, symbol) \
  if (!missing && !zorvik::dl_resolve(handle, #symbol, t.field)) missing = #symbol
  ZV_RESOLVE(tls, strerror, gnutls_strerror);
  ZV_RESOLVE(tls, rnd, gnutls_rnd);
  ZV_RESOLVE(tls, init, gnutls_init);
  ZV_RESOLVE(tls, deinit, gnutls_deinit);
  ZV_RESOLVE(tls, priority_set_direct, gnutls_priority_set_direct);
  ZV_RESOLVE(tls, session_set_ptr, gnutls_session_set_ptr);
  ZV_RESOLVE(tls, credentials_set, gnutls_credentials_set);
  ZV_RESOLVE(tls, alpn_set_protocols, gnutls_alpn_set_protocols);
  ZV_RESOLVE(tls, server_name_set, gnutls_server_name_set);
  ZV_RESOLVE(tls, session_set_verify_cert, gnutls_session_set_verify_cert);
  ZV_RESOLVE(tls, session_get_verify_cert_status, gnutls_session_get_verify_cert_status);
  ZV_RESOLVE(tls, verification_status_print, gnutls_certificate_verification_status_print);
  ZV_RESOLVE(tls, free, gnutls_free);
  ZV_RESOLVE(tls, malloc, gnutls_malloc);
  ZV_RESOLVE(tls, certificate_allocate_credentials, gnutls_certificate_allocate_credentials);
  ZV_RESOLVE(tls, certificate_free_credentials, gnutls_certificate_free_credentials);
  ZV_RESOLVE(tls, certificate_set_x509_trust_mem, gnutls_certificate_set_x509_trust_mem);
  ZV_RESOLVE(tls, certificate_set_key, gnutls_certificate_set_key);
  ZV_RESOLVE(tls, pcert_import_x509_raw, gnutls_pcert_import_x509_raw);
  ZV_RESOLVE(tls, pcert_deinit, gnutls_pcert_deinit);
  ZV_RESOLVE(tls, privkey_init, gnutls_privkey_init);
  ZV_RESOLVE(tls, privkey_deinit, gnutls_privkey_deinit);
  ZV_RESOLVE(tls, privkey_import_x509_raw, gnutls_privkey_import_x509_raw);
  ZV_RESOLVE(tls, privkey_import_ext4, gnutls_privkey_import_ext4);
  ZV_RESOLVE(ng, ng_strerror, ngtcp2_strerror);
  ZV_RESOLVE(ng, settings_default_versioned, ngtcp2_settings_default_versioned);
  ZV_RESOLVE(ng, transport_params_default_versioned, ngtcp2_transport_params_default_versioned);
  ZV_RESOLVE(ng, conn_client_new_versioned, ngtcp2_conn_client_new_versioned);
  ZV_RESOLVE(ng, conn_del, ngtcp2_conn_del);
  ZV_RESOLVE(ng, conn_set_tls_native_handle, ngtcp2_conn_set_tls_native_handle);
  ZV_RESOLVE(ng, conn_read_pkt_versioned, ngtcp2_conn_read_pkt_versioned);
  ZV_RESOLVE(ng, conn_writev_stream_versioned, ngtcp2_conn_writev_stream_versioned);
  ZV_RESOLVE(ng, conn_write_connection_close_versioned, ngtcp2_conn_write_connection_close_versioned);
  ZV_RESOLVE(ng, conn_handle_expiry, ngtcp2_conn_handle_expiry);
  ZV_RESOLVE(ng, conn_get_expiry, ngtcp2_conn_get_expiry);
  ZV_RESOLVE(ng, conn_get_handshake_completed, ngtcp2_conn_get_handshake_completed);
  ZV_RESOLVE(ng, conn_open_bidi_stream, ngtcp2_conn_open_bidi_stream);
  ZV_RESOLVE(ng, conn_extend_max_stream_offset, ngtcp2_conn_extend_max_stream_offset);
  ZV_RESOLVE(ng, conn_extend_max_offset, ngtcp2_conn_extend_max_offset);
  ZV_RESOLVE(ng, conn_get_connection_close_error, ngtcp2_conn_get_connection_close_error);
  ZV_RESOLVE(ng, conn_in_closing_period, ngtcp2_conn_is_in_closing_period);
  ZV_RESOLVE(ng, conn_in_draining_period, ngtcp2_conn_is_in_draining_period);
  ZV_RESOLVE(ng, conn_get_tls_alert, ngtcp2_conn_get_tls_alert);
  ZV_RESOLVE(ng, ccerr_set_application_error, ngtcp2_connection_close_error_set_application_error);
  ZV_RESOLVE(ng, ccerr_set_liberr, ngtcp2_connection_close_error_set_transport_error_liberr);
  ZV_RESOLVE(ng, err_is_fatal, ngtcp2_err_is_fatal);
  ZV_RESOLVE(crypto, crypto_configure_client_session, ngtcp2_crypto_gnutls_configure_client_session);
  ZV_RESOLVE(crypto, crypto_client_initial_cb, ngtcp2_crypto_client_initial_cb);
  ZV_RESOLVE(crypto, crypto_recv_crypto_data_cb, ngtcp2_crypto_recv_crypto_data_cb);
  ZV_RESOLVE(crypto, crypto_encrypt_cb, ngtcp2_crypto_encrypt_cb);
  ZV_RESOLVE(crypto, crypto_decrypt_cb, ngtcp2_crypto_decrypt_cb);
  ZV_RESOLVE(crypto, crypto_hp_mask_cb, ngtcp2_crypto_hp_mask_cb);
  ZV_RESOLVE(crypto, crypto_recv_retry_cb, ngtcp2_crypto_recv_retry_cb);
  ZV_RESOLVE(crypto, crypto_update_key_cb, ngtcp2_crypto_update_key_cb);
  ZV_RESOLVE(crypto, crypto_delete_crypto_aead_ctx_cb, ngtcp2_crypto_delete_crypto_aead_ctx_cb);
  ZV_RESOLVE(crypto, crypto_delete_crypto_cipher_ctx_cb, ngtcp2_crypto_delete_crypto_cipher_ctx_cb);
  ZV_RESOLVE(crypto, crypto_get_path_challenge_data_cb, ngtcp2_crypto_get_path_challenge_data_cb);
  ZV_RESOLVE(crypto, crypto_version_negotiation_cb, ngtcp2_crypto_version_negotiation_cb);
#undef ZV_RESOLVE
  if (missing) return fail(Error(std::string("no function ") + missing).context(context));
  return t;
}

}  // namespace

Result<const QuicLibs*> quic_libs() {
  static const Result<QuicLibs> loaded = load();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace zorvik_core::transport::quic_linux
