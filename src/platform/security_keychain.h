#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/security.h"

// File keychains of the Security framework: keys with access lists, certificates and trusted
// program records. A keychain is a 0600 file named by its macOS path (mapped through
// platform::paths), replaced whole on every change with the atomic durable write; key material
// in it is sealed with the system key ("/private/var/db/SystemKey"), never stored in the clear.
namespace ulvex::platform::security {

// The file failure behind the last errSecIO this thread got from a keychain call
// ("…/System.keychain could not be written: No space left on device (ENOSPC)"); empty when there
// was none.
std::string keychainFileFailure();

// The authorizations of an access control entry (kSecACLAuthorization…).
inline constexpr std::string_view kSecACLAuthorizationEncrypt = "ACLAuthorizationEncrypt";
inline constexpr std::string_view kSecACLAuthorizationDecrypt = "ACLAuthorizationDecrypt";
inline constexpr std::string_view kSecACLAuthorizationDerive = "ACLAuthorizationDerive";
inline constexpr std::string_view kSecACLAuthorizationExportClear = "ACLAuthorizationExportClear";
inline constexpr std::string_view kSecACLAuthorizationExportWrapped =
    "ACLAuthorizationExportWrapped";
inline constexpr std::string_view kSecACLAuthorizationMAC = "ACLAuthorizationMAC";
inline constexpr std::string_view kSecACLAuthorizationSign = "ACLAuthorizationSign";
inline constexpr std::string_view kSecACLAuthorizationChangeACL = "ACLAuthorizationChangeACL";

// A program a keychain item admits (SecTrustedApplicationRef).
class TrustedApplication {
  public:
    explicit TrustedApplication(Bytes data) : data_(std::move(data)) {}

    // SecTrustedApplicationCreateFromPath. Only a program that exists can be named: its path with
    // symbolic links resolved (inside the system root), a zero byte, and the program's name.
    // errSecCSStaticCodeNotFound when there is nothing at the path.
    [[nodiscard]] static Result<TrustedApplication> createFromPath(std::string_view macPath);

    // SecTrustedApplicationCopyData.
    const Bytes& data() const { return data_; }

  private:
    Bytes data_;
};

// One access control entry (SecACLRef with what SecACLCopyContents answers).
struct ACL {
    std::vector<std::string> authorizations;
    // The programs the entry trusts; absent when it admits every program.
    std::optional<std::vector<TrustedApplication>> applications;
    std::string description;
};

// The access object of a keychain item (SecAccessRef).
struct Access {
    std::string descriptor;
    std::vector<ACL> entries;

    // SecAccessCopyMatchingACLList: the entries that carry this authorization, in order.
    std::vector<ACL> matchingACLList(std::string_view authorization) const;
};

// SecAccessCreate: an entry that lets every program encrypt with the item, one that lets exactly
// the trusted programs use it (decrypt, derive, export, MAC, sign), and the owner's entry for
// changing the access list.
[[nodiscard]] Result<Access> createAccess(std::string_view descriptor,
                                          std::vector<TrustedApplication> trusted);

// SecKeychainSetUserInteractionAllowed. The stand-in never asks anyone; the flag is kept so
// that the helper's refusal of prompts is explicit and visible.
void setUserInteractionAllowed(bool allowed);
bool userInteractionAllowed();

class Keychain {
  public:
    // SecKeychainOpen: the keychain file at this macOS path. errSecNoSuchKeychain when it is
    // missing, errSecInvalidKeychain when it is not a keychain this stand-in can read.
    [[nodiscard]] static Result<Keychain> open(std::string_view macPath);
    // SecKeychainCreate: an empty keychain (0600), and the system key when there is none yet.
    // An existing keychain is left as it is and opened.
    [[nodiscard]] static Result<Keychain> create(std::string_view macPath);

    const std::string& path() const { return path_; }

  private:
    explicit Keychain(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

// SecItemCopyMatching for keys of one keychain (class key, all matches, references).
// errSecItemNotFound when none matches.
struct KeyQuery {
    KeyClass keyClass = KeyClass::privateKey;
    std::optional<Bytes> applicationLabel;
};
[[nodiscard]] Result<std::vector<Key>> copyMatchingKeys(const Keychain& keychain,
                                                        const KeyQuery& query);

// SecItemCopyMatching for certificates of one keychain, optionally by kSecAttrPublicKeyHash
// (the application label of the certificate's public key). errSecItemNotFound when none.
[[nodiscard]] Result<std::vector<Certificate>> copyMatchingCertificates(
    const Keychain& keychain, const std::optional<Bytes>& publicKeyHash);

// SecItemImport of one private key into a keychain. The format is detected (PKCS#1
// RSAPrivateKey, SEC 1 ECPrivateKey, PKCS#8); errSecUnknownFormat when it is none of them.
struct ImportParameters {
    std::optional<Access> access;           // absent: an access list that admits no program
    bool permanent = true;                  // kSecAttrIsPermanent
    bool sensitive = false;                 // kSecAttrIsSensitive
    bool extractable = false;               // kSecAttrIsExtractable
    std::optional<std::string> label;       // kSecAttrLabel; "Imported Private Key" when absent
    std::optional<Bytes> applicationLabel;  // otherwise the key's own (SHA-1 of its public key)
};
// errSecDuplicateItem when a key with the same labels, type and size is there already.
OSStatus importPrivateKey(std::span<const std::uint8_t> bytes, const ImportParameters& parameters,
                          const Keychain& keychain);

// SecItemAdd of a certificate: errSecDuplicateItem when the keychain already holds these bytes.
OSStatus addCertificate(const Certificate& certificate, const Keychain& keychain);

// SecKeychainItemCopyAccess of a key in a keychain. errSecNoAccessForItem for a key in memory,
// errSecInvalidItemRef when the item is gone.
[[nodiscard]] Result<Access> copyAccess(const Key& key);

// SecKeychainItemDelete. errSecInvalidItemRef when the item is no longer there.
OSStatus deleteItem(const ItemReference& item);

}  // namespace ulvex::platform::security
