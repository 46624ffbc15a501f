#pragma once

#include "trust/FileKeychainCalls.h"

namespace ulvex {

// FileKeychainCalls on the platform's file keychains.
class FileKeychain : public FileKeychainCalls {
  public:
    std::optional<std::string> recordedPath(const std::string& programPath) const override;
    std::optional<platform::security::Access> access(
        std::string_view named, const std::vector<std::string>& programPaths) const override;
    std::optional<std::vector<std::string>> signers(
        const platform::security::Key& key) const override;
    platform::security::OSStatus importPrivateKey(
        const platform::security::SecretBytes& bytes, const platform::security::Access& access,
        const platform::security::Keychain& keychain) const override;
    platform::security::OSStatus deleteKey(const platform::security::Key& key) const override;
    platform::security::Result<std::vector<platform::security::Certificate>> certificates(
        const platform::security::Keychain& keychain,
        const platform::security::Bytes& publicKeyHash) const override;
    platform::security::OSStatus deleteCertificate(
        const platform::security::Certificate& certificate) const override;

  private:
    // The path a trusted-program record holds: its data up to the first zero byte, as UTF-8.
    static std::optional<std::string> path(const platform::security::TrustedApplication& program);
};

}  // namespace ulvex
