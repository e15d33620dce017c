// Credential store backend on the Secret Service (gnome-keyring, KWallet...) through libsecret.
// One item per entry in the default collection; the secret never touches a file of ours.
#include <libsecret/secret.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/credential_store.hpp"
#include "support/text.hpp"

namespace pelmo::platform::credential_backend {

namespace {

const SecretSchema* entry_schema() {
  static const SecretSchema schema = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
  };
  return &schema;
}

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// No bus, no Secret Service on it, or no unlocked default collection: the store is out of reach.
bool is_access_failure(const GError& error) {
  if (error.domain == G_IO_ERROR) {
    return true;
  }
  if (error.domain == G_DBUS_ERROR) {
    switch (error.code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      // gnome-keyring answers a default collection that does not exist (and could not be
      // created without a prompt) with an unknown method or object.
      case G_DBUS_ERROR_UNKNOWN_METHOD:
      case G_DBUS_ERROR_UNKNOWN_OBJECT:
        return true;
      default:
        return false;
    }
  }
  return error.domain == SECRET_ERROR &&
         (error.code == SECRET_ERROR_IS_LOCKED || error.code == SECRET_ERROR_NO_SUCH_OBJECT);
}

std::string error_text(const GError& error) {
  const std::string detail = error.message != nullptr ? error.message : "unknown error";
  return (is_access_failure(error) ? "Couldn't access platform secure storage: "
                                   : "Platform secure storage failure: ") +
         detail;
}

// Owns the items a search found.
class ItemList {
 public:
  explicit ItemList(GList* list) : list_(list) {}
  ItemList(ItemList&& other) noexcept : list_(std::exchange(other.list_, nullptr)) {}
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  ItemList& operator=(ItemList&&) = delete;
  ~ItemList() { g_list_free_full(list_, g_object_unref); }

  std::vector<SecretItem*> items() const {
    std::vector<SecretItem*> out;
    for (GList* node = list_; node != nullptr; node = node->next) out.push_back(static_cast<SecretItem*>(node->data));
    return out;
  }

 private:
  GList* list_;
};

// The entry's items in every collection, unlocked where the service allows it. An item that stays
// locked is an error: answering "no entry" for it would make a load or a clear look successful
// while the secret is still stored.
std::expected<ItemList, std::string> find_items(const CredentialEntry& entry, SecretSearchFlags extra_flags) {
  GHashTable* attributes = secret_attributes_build(entry_schema(), "service", entry.service().c_str(), "username",
                                                   entry.user().c_str(), nullptr);
  GError* raw_error = nullptr;
  ItemList found(secret_service_search_sync(
      nullptr, entry_schema(), attributes,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | extra_flags), nullptr, &raw_error));
  g_hash_table_unref(attributes);
  ErrorPtr error(raw_error);
  if (error) {
    return std::unexpected(error_text(*error));
  }
  for (SecretItem* item : found.items()) {
    if (secret_item_get_locked(item)) {
      return std::unexpected(std::string("Couldn't access platform secure storage: the collection is locked"));
    }
  }
  return found;
}

}  // namespace

std::expected<void, std::string> set_password(const CredentialEntry& entry, std::string_view password) {
  // Stored with its exact length, so a NUL inside the text is kept rather than cutting it short.
  ValuePtr value(secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain"));
  GError* raw_error = nullptr;
  const gboolean stored = secret_password_store_binary_sync(
      entry_schema(), SECRET_COLLECTION_DEFAULT, entry.target_name().c_str(), value.get(), nullptr, &raw_error,
      "service", entry.service().c_str(), "username", entry.user().c_str(), nullptr);
  ErrorPtr error(raw_error);
  if (error) {
    return std::unexpected(error_text(*error));
  }
  if (!stored) {
    return std::unexpected(std::string("Platform secure storage failure: the secret was not stored"));
  }
  return {};
}

std::expected<std::optional<std::string>, std::string> get_password(const CredentialEntry& entry) {
  auto items = find_items(entry, SECRET_SEARCH_LOAD_SECRETS);
  if (!items) {
    return std::unexpected(items.error());
  }
  const std::vector<SecretItem*> found = items->items();
  if (found.empty()) {
    return std::optional<std::string>();
  }
  ValuePtr value(secret_item_get_secret(found.front()));
  if (!value) {
    return std::unexpected(std::string("Platform secure storage failure: the secret could not be read"));
  }
  gsize length = 0;
  const gchar* data = secret_value_get(value.get(), &length);
  std::string secret(data != nullptr ? data : "", data != nullptr ? length : 0);
  if (!text::is_valid_utf8(secret)) {
    return std::unexpected(std::string("Data is not UTF-8 encoded"));
  }
  return std::optional<std::string>(std::move(secret));
}

std::expected<bool, std::string> delete_credential(const CredentialEntry& entry) {
  auto items = find_items(entry, SECRET_SEARCH_NONE);
  if (!items) {
    return std::unexpected(items.error());
  }
  const std::vector<SecretItem*> found = items->items();
  for (SecretItem* item : found) {
    GError* raw_error = nullptr;
    secret_item_delete_sync(item, nullptr, &raw_error);
    ErrorPtr error(raw_error);
    if (error) {
      return std::unexpected(error_text(*error));
    }
  }
  return !found.empty();
}

}  // namespace pelmo::platform::credential_backend
