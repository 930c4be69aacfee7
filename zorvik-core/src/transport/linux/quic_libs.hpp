#pragma once
// ngtcp2, its GnuTLS crypto back-end and GnuTLS, loaded on the first QUIC
// session rather than linked: they add a few milliseconds and megabytes to
// every start of a process that links them, and most runs never use QUIC.
// Code reaches them through this table of resolved functions.

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "common/error.hpp"

namespace zorvik_core::transport::quic_linux {

struct QuicLibs {
  // GnuTLS
  decltype(&gnutls_strerror) strerror;
  decltype(&gnutls_rnd) rnd;
  decltype(&gnutls_init) init;
  decltype(&gnutls_deinit) deinit;
  decltype(&gnutls_priority_set_direct) priority_set_direct;
  decltype(&gnutls_session_set_ptr) session_set_ptr;
  decltype(&gnutls_credentials_set) credentials_set;
  decltype(&gnutls_alpn_set_protocols) alpn_set_protocols;
  decltype(&gnutls_server_name_set) server_name_set;
  decltype(&gnutls_session_set_verify_cert) session_set_verify_cert;
  decltype(&gnutls_session_get_verify_cert_status) session_get_verify_cert_status;
  decltype(&gnutls_certificate_verification_status_print) verification_status_print;
  // GnuTLS exports its allocator as variables.
  gnutls_free_function* free;
  gnutls_alloc_function* malloc;
  decltype(&gnutls_certificate_allocate_credentials) certificate_allocate_credentials;
  decltype(&gnutls_certificate_free_credentials) certificate_free_credentials;
  decltype(&gnutls_certificate_set_x509_trust_mem) certificate_set_x509_trust_mem;
  decltype(&gnutls_certificate_set_key) certificate_set_key;
  decltype(&gnutls_pcert_import_x509_raw) pcert_import_x509_raw;
  decltype(&gnutls_pcert_deinit) pcert_deinit;
  decltype(&gnutls_privkey_init) privkey_init;
  decltype(&gnutls_privkey_deinit) privkey_deinit;
  decltype(&gnutls_privkey_import_x509_raw) privkey_import_x509_raw;
  decltype(&gnutls_privkey_import_ext4) privkey_import_ext4;
  // ngtcp2
  decltype(&ngtcp2_strerror) ng_strerror;
  decltype(&ngtcp2_settings_default_versioned) settings_default_versioned;
  decltype(&ngtcp2_transport_params_default_versioned) transport_params_default_versioned;
  decltype(&ngtcp2_conn_client_new_versioned) conn_client_new_versioned;
  decltype(&ngtcp2_conn_del) conn_del;
  decltype(&ngtcp2_conn_set_tls_native_handle) conn_set_tls_native_handle;
  decltype(&ngtcp2_conn_read_pkt_versioned) conn_read_pkt_versioned;
  decltype(&ngtcp2_conn_writev_stream_versioned) conn_writev_stream_versioned;
  decltype(&ngtcp2_conn_write_connection_close_versioned) conn_write_connection_close_versioned;
  decltype(&ngtcp2_conn_handle_expiry) conn_handle_expiry;
  decltype(&ngtcp2_conn_get_expiry) conn_get_expiry;
  decltype(&ngtcp2_conn_get_handshake_completed) conn_get_handshake_completed;
  decltype(&ngtcp2_conn_open_bidi_stream) conn_open_bidi_stream;
  decltype(&ngtcp2_conn_extend_max_stream_offset) conn_extend_max_stream_offset;
  decltype(&ngtcp2_conn_extend_max_offset) conn_extend_max_offset;
  decltype(&ngtcp2_conn_get_connection_close_error) conn_get_connection_close_error;
  decltype(&ngtcp2_conn_is_in_closing_period) conn_in_closing_period;
  decltype(&ngtcp2_conn_is_in_draining_period) conn_in_draining_period;
  decltype(&ngtcp2_conn_get_tls_alert) conn_get_tls_alert;
  decltype(&ngtcp2_connection_close_error_set_application_error) ccerr_set_application_error;
  decltype(&ngtcp2_connection_close_error_set_transport_error_liberr) ccerr_set_liberr;
  decltype(&ngtcp2_err_is_fatal) err_is_fatal;
  // ngtcp2's GnuTLS crypto back-end
  decltype(&ngtcp2_crypto_gnutls_configure_client_session) crypto_configure_client_session;
  decltype(&ngtcp2_crypto_client_initial_cb) crypto_client_initial_cb;
  decltype(&ngtcp2_crypto_recv_crypto_data_cb) crypto_recv_crypto_data_cb;
  decltype(&ngtcp2_crypto_encrypt_cb) crypto_encrypt_cb;
  decltype(&ngtcp2_crypto_decrypt_cb) crypto_decrypt_cb;
  decltype(&ngtcp2_crypto_hp_mask_cb) crypto_hp_mask_cb;
  decltype(&ngtcp2_crypto_recv_retry_cb) crypto_recv_retry_cb;
  decltype(&ngtcp2_crypto_update_key_cb) crypto_update_key_cb;
  decltype(&ngtcp2_crypto_delete_crypto_aead_ctx_cb) crypto_delete_crypto_aead_ctx_cb;
  decltype(&ngtcp2_crypto_delete_crypto_cipher_ctx_cb) crypto_delete_crypto_cipher_ctx_cb;
  decltype(&ngtcp2_crypto_get_path_challenge_data_cb) crypto_get_path_challenge_data_cb;
  decltype(&ngtcp2_crypto_version_negotiation_cb) crypto_version_negotiation_cb;
};

// Loads the libraries once per process; later calls return the same table
// (or the same error). Safe from any thread.
zorvik::Result<const QuicLibs*> quic_libs();

}  // namespace zorvik_core::transport::quic_linux
