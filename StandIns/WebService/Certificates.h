// The web service's own certificates: a local CA and a server certificate it signs,
// made on first start in the data folder and kept for later starts.
//
//     ServiceCertificates files = EnsureCertificates(dataFolder, "bench.example");
//     // files.caCertificate: give this file to the clients as their extra CA file
//
// The server certificate names the configured host, "localhost" and 127.0.0.1
// (subject alternative names: DNS for names, IP for address literals). Keys are EC
// P-256, signatures SHA-256; private keys are written mode 0600. Each file is written
// to a temporary name and renamed, so a crash never leaves half a key. Existing files
// are used as they are when all four exist and the server certificate still names
// the configured host; otherwise the missing ones are made (a new CA also means a new
// server certificate).
//
// MakeCertificatePair is the building block, also used by tests to make certificates
// a client must refuse (an unknown CA, a foreign name). Throws std::runtime_error on
// any OpenSSL or file failure.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

struct ServiceCertificates
{
    std::filesystem::path caCertificate; // ca.pem
    std::filesystem::path caKey;         // ca.key
    std::filesystem::path certificate;   // server.pem
    std::filesystem::path key;           // server.key
};

ServiceCertificates EnsureCertificates(const std::filesystem::path& folder, const std::string& host);

// Makes a self-signed CA ("<name> local CA") into caPem/caKey.
void MakeCertificateAuthority(const std::filesystem::path& caPem, const std::filesystem::path& caKey,
                              const std::string& name);
// Makes a server certificate for `names` (the first is the common name) signed by the
// CA in caPem/caKey, into certPem/keyPem.
void MakeServerCertificate(const std::filesystem::path& caPem, const std::filesystem::path& caKey,
                           const std::vector<std::string>& names, const std::filesystem::path& certPem,
                           const std::filesystem::path& keyPem);

// True when the certificate in certPem names `host` among its alternative names.
bool CertificateNames(const std::filesystem::path& certPem, const std::string& host);
