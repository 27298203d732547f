/*
 * Builds a self-signed certificate authority in memory and issues server certificates from it, all
 * returned as PEM text. The authority and the certificates it issues start from the same base
 * certificate; issuer and extensions are added next and the signature comes last, because it
 * covers everything before it. Failed checks throw std::runtime_error.
 */
#include "updatetest/test_ca.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace updatetest {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what + " failed");
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  check(key != nullptr, "key generation");
  return key;
}

// Call this after the public key is set and before signing: "hash" is computed from the subject's
// key, and "keyid:always" copies the key identifier out of the issuer's certificate. X509_add_ext
// stores a copy, so the extension is still freed here.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert new_cert(EVP_PKEY* key, const std::string& common_name) {
  Cert cert(X509_new(), X509_free);
  check(cert != nullptr, "certificate");
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear, the serial fits in 16 bytes of DER; otherwise a zero byte would be put
  // in front to keep it positive.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Validity starts an hour ago, so a client whose clock runs slightly behind still accepts the
  // certificate. It ends 24 hours from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  return cert;
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // BIO_get_mem_data points into the BIO's own buffer, so the text must be copied before BIO_free.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher and no passphrase: the key comes out as unencrypted PEM.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

// A function pointer deleter has no usable default, so even the empty pointers must name their
// free function.
struct TestCa::Impl {
  Key key{nullptr, EVP_PKEY_free};
  Cert cert{nullptr, X509_free};
  std::string pem;
};

TestCa::TestCa(const std::string& name) : impl_(std::make_unique<Impl>()) {
  impl_->key = new_key();
  impl_->cert = new_cert(impl_->key.get(), name);
  X509* cert = impl_->cert.get();
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  add_extension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // issue() relies on this identifier, since the authority key identifier of each server
  // certificate is taken from it.
  add_extension(cert, cert, NID_subject_key_identifier, "hash");
  check(X509_sign(cert, impl_->key.get(), EVP_sha256()) > 0, "CA signature");
  impl_->pem = pem_of(cert);
}

// After a move the source has no Impl, so it may only be destroyed or assigned to; cert_pem() and
// issue() would dereference null.
TestCa::~TestCa() = default;
TestCa::TestCa(TestCa&&) noexcept = default;
TestCa& TestCa::operator=(TestCa&&) noexcept = default;

const std::string& TestCa::cert_pem() const { return impl_->pem; }

// Each call makes a fresh key. The first name also becomes the common name, so the list must not
// be empty.
CertifiedKey TestCa::issue(const std::vector<std::string>& names) const {
  check(!names.empty(), "a certificate without names");
  Key key = new_key();
  Cert cert = new_cert(key.get(), names.front());
  X509_set_issuer_name(cert.get(), X509_get_subject_name(impl_->cert.get()));
  std::string alt;
  for (const auto& n : names) {
    const bool ip = n.find_first_not_of("0123456789.") == std::string::npos || n.find(':') != std::string::npos;
    if (!alt.empty()) alt.append(",");
    alt.append(ip ? "IP:" : "DNS:");
    alt.append(n);
  }
  add_extension(cert.get(), impl_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), impl_->cert.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(cert.get(), impl_->cert.get(), NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), impl_->cert.get(), NID_subject_alt_name, alt);
  add_extension(cert.get(), impl_->cert.get(), NID_authority_key_identifier, "keyid:always");
  // Signed with the authority's key, not with the new one, which only supplies the public key
  // inside.
  check(X509_sign(cert.get(), impl_->key.get(), EVP_sha256()) > 0, "server signature");
  return {pem_of(cert.get()), pem_of(key.get())};
}

}  // namespace updatetest
