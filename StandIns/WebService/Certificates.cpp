/*
 * Makes and checks the X.509 certificates of a TLS service with OpenSSL, keeping them as PEM files
 * in one folder. EnsureCertificates drives it: it makes a CA when either CA file is missing, then
 * a server certificate unless the kept one can still serve. Both makers fill an unsigned
 * certificate from NewCertificate with issuer and extensions, sign it last and write key and
 * certificate through WriteAtomically. The steps share no state but these files, so the CA has to
 * be on disk before MakeServerCertificate reads it back.
 */
#include "StandIns/WebService/Certificates.h"

#include <boost/asio/ip/address.hpp>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// The free function is part of the type, so these pointers need no stored deleter and release
// their OpenSSL object on a throw as well.
template <typename T, void (*Free)(T*)>
struct Deleter
{
    void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Takes the oldest entry from the calling thread's OpenSSL error queue, so call it straight after
// the call that failed.
[[noreturn]] void Fail(const std::string& what)
{
    char text[256] = "";
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    throw std::runtime_error(what + ": " + text);
}

// Parses address literals, IPv4 or IPv6, without any name lookup.
bool IsAddress(const std::string& name)
{
    boost::system::error_code error;
    boost::asio::ip::make_address(name, error);
    return !error;
}

KeyPtr NewKey()
{
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key) Fail("key generation");
    return key;
}

// Writes `text` to a temporary file beside `path` with `mode`, then renames it.
void WriteAtomically(const std::filesystem::path& path, const std::string& text, mode_t mode)
{
    // In the same folder, so the rename stays within one file system and can replace the target in
    // one step.
    const std::filesystem::path temporary = path.string() + ".tmp";
    // The mode given here applies only to a file that open creates, and less the umask; fchmod
    // sets it exactly, also on a leftover temporary file.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) throw std::runtime_error("cannot write " + temporary.string());
    ::fchmod(fd, mode);
    std::size_t done = 0;
    while (done < text.size())
    {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
        {
            ::close(fd);
            throw std::runtime_error("cannot write " + temporary.string());
        }
        // A write may take less than asked: with 300 bytes to go and 200 taken, the next round
        // writes the last 100.
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) throw std::runtime_error("cannot write " + temporary.string());
    // Comes after fsync, so the final name is not given to text that has yet to reach the disk.
    std::filesystem::rename(temporary, path);
}

std::string BioText(BIO* bio)
{
    char* data = nullptr;
    // The pointer leads into memory the BIO owns; the returned string is a copy that outlives it.
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

void WriteKey(const std::filesystem::path& path, EVP_PKEY* key)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    // No cipher is given, so the key is stored unencrypted and the file's mode is what limits who
    // can read it.
    if (!PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) Fail("key encoding");
    WriteAtomically(path, BioText(bio.get()), 0600);
}

void WriteCertificate(const std::filesystem::path& path, X509* cert)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!PEM_write_bio_X509(bio.get(), cert)) Fail("certificate encoding");
    WriteAtomically(path, BioText(bio.get()), 0644);
}

KeyPtr ReadKey(const std::filesystem::path& path)
{
    BioPtr bio(BIO_new_file(path.c_str(), "r"));
    if (!bio) Fail("open " + path.string());
    KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key) Fail("read " + path.string());
    return key;
}

CertPtr ReadCertificate(const std::filesystem::path& path)
{
    BioPtr bio(BIO_new_file(path.c_str(), "r"));
    if (!bio) Fail("open " + path.string());
    CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) Fail("read " + path.string());
    return cert;
}

// `value` is in OpenSSL's configuration syntax. `issuer` is the certificate an authority key
// identifier is taken from; a self-signed certificate passes itself.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (extension == nullptr) Fail("certificate extension");
    // Adds a copy at the end, so the extension made here is still ours to free.
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

// Leaves issuer, extensions and signature to the caller. The signature covers all other fields, so
// signing has to come last.
CertPtr NewCertificate(EVP_PKEY* key, const std::string& commonName, long days)
{
    CertPtr cert(X509_new());
    if (!cert) Fail("certificate");
    // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // With the top bit clear the serial is a positive number that fits 16 bytes; a first byte of
    // 0xff becomes 0x7f.
    serial[0] &= 0x7f;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
    BN_free(number);
    // Valid from an hour ago, so a client whose clock runs slightly behind does not find it not
    // yet valid.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* subject = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("QRX web service"),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    return cert;
}
} // namespace

void MakeCertificateAuthority(const std::filesystem::path& caPem, const std::filesystem::path& caKey,
                              const std::string& name)
{
    KeyPtr key = NewKey();
    CertPtr cert = NewCertificate(key.get(), name + " local CA", 3650);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    // A path length of 0 lets this CA sign end certificates but no further CA.
    AddExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    AddExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // Hashes the public key NewCertificate has set. The server certificate's authority key
    // identifier is taken from this value.
    AddExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
    if (!X509_sign(cert.get(), key.get(), EVP_sha256())) Fail("CA signature");
    WriteKey(caKey, key.get());
    WriteCertificate(caPem, cert.get());
}

void MakeServerCertificate(const std::filesystem::path& caPem, const std::filesystem::path& caKey,
                           const std::vector<std::string>& names, const std::filesystem::path& certPem,
                           const std::filesystem::path& keyPem)
{
    if (names.empty()) throw std::runtime_error("a server certificate needs a name");
    CertPtr ca = ReadCertificate(caPem);
    // Two keys are in play: `signer` is the CA's and only signs, while `key` is the new one that
    // the certificate carries.
    KeyPtr signer = ReadKey(caKey);
    KeyPtr key = NewKey();
    CertPtr cert = NewCertificate(key.get(), names.front(), 825);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
    std::string alternatives;
    for (const std::string& name : names)
    {
        if (!alternatives.empty()) alternatives += ",";
        alternatives += (IsAddress(name) ? "IP:" : "DNS:") + name;
    }
    AddExtension(cert.get(), ca.get(), NID_subject_alt_name, alternatives);
    AddExtension(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
    AddExtension(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    // "always" makes this step fail when the CA certificate has no key identifier to copy.
    AddExtension(cert.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    if (!X509_sign(cert.get(), signer.get(), EVP_sha256())) Fail("certificate signature");
    WriteKey(keyPem, key.get());
    WriteCertificate(certPem, cert.get());
}

// A file that cannot be read or parsed throws instead of giving false.
bool CertificateNames(const std::filesystem::path& certPem, const std::string& host)
{
    CertPtr cert = ReadCertificate(certPem);
    // Addresses and DNS names are separate kinds of entry, each with its own check. Both checks
    // can return negative values on errors, hence the comparison with 1.
    if (IsAddress(host)) return X509_check_ip_asc(cert.get(), host.c_str(), 0) == 1;
    return X509_check_host(cert.get(), host.c_str(), host.size(), 0, nullptr) == 1;
}

ServiceCertificates EnsureCertificates(const std::filesystem::path& folder, const std::string& host)
{
    std::filesystem::create_directories(folder);
    ServiceCertificates files{folder / "ca.pem", folder / "ca.key", folder / "server.pem", folder / "server.key"};
    namespace fs = std::filesystem;
    bool newCa = false;
    if (!fs::is_regular_file(files.caCertificate) || !fs::is_regular_file(files.caKey))
    {
        MakeCertificateAuthority(files.caCertificate, files.caKey, "QRX web service");
        newCa = true;
    }
    // The order matters: a certificate signed by a replaced CA is ruled out first, and the file is
    // opened only once it is known to exist.
    const bool serverUsable = !newCa && fs::is_regular_file(files.certificate) && fs::is_regular_file(files.key) &&
                              CertificateNames(files.certificate, host);
    if (!serverUsable)
    {
        // The host comes first because the first name becomes the common name. The loop skips a
        // repeat: host "localhost" gives localhost and 127.0.0.1.
        std::vector<std::string> names{host};
        for (const char* always : {"localhost", "127.0.0.1"})
            if (host != always) names.emplace_back(always);
        MakeServerCertificate(files.caCertificate, files.caKey, names, files.certificate, files.key);
    }
    return files;
}
