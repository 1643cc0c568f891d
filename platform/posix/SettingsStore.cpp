#include "platform/SettingsStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/StandInPaths.h"

// Layout: a key is a folder, a subkey the folder "k.<name>" inside it and a value
// the file "v.<name>" holding the 4-byte little-endian type and then the data.
// Names are stored folded to lower case (the registry ignores letter case) and
// with every byte but letters, digits, "-", "_", " " and "." written as %XX, so
// no name can leave its folder. Files are 0600 and folders 0700. A reader holds
// a shared flock on a value file while it reads, a writer an exclusive one.

namespace platform {
namespace {

constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::string EncodeName(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 'A' && byte <= 'Z') {
      encoded += static_cast<char>(byte - 'A' + 'a');
    } else if ((byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' ||
               byte == ' ' || byte == '.') {
      encoded += c;
    } else {
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0xF];
    }
  }
  return encoded;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// EncodeName's inverse, but for the folded letter case.
std::string DecodeName(std::string_view encoded) {
  std::string name;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const int high = encoded[i] == '%' && i + 2 < encoded.size() ? HexDigit(encoded[i + 1]) : -1;
    const int low = high >= 0 ? HexDigit(encoded[i + 2]) : -1;
    if (low >= 0) {
      name += static_cast<char>(high << 4 | low);
      i += 2;
    } else {
      name += encoded[i];
    }
  }
  return name;
}

// The folders of the subkeys of path, in order; empty names (doubled "\") are skipped.
std::vector<std::string> KeyFolderNames(std::string_view path) {
  std::vector<std::string> names;
  while (!path.empty()) {
    const std::size_t cut = path.find('\\');
    const std::string_view part = path.substr(0, cut);
    if (!part.empty()) names.push_back("k." + EncodeName(part));
    if (cut == std::string_view::npos) break;
    path.remove_prefix(cut + 1);
  }
  return names;
}

std::string Join(std::string folder, const std::vector<std::string>& names) {
  for (const auto& name : names) folder += "/" + name;
  return folder;
}

bool IsFolder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool MakeKeyFolders(const std::string& base, const std::vector<std::string>& names) {
  if (!MakePrivateFolders(base)) return false;
  std::string folder = base;
  for (const auto& name : names) {
    folder += "/" + name;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return IsFolder(folder);
}

// The folder of a root. The user's Run key exists from the store's first use, as
// it does on Windows, so that opening it for writing succeeds.
std::string RootFolder(SettingsRoot root) {
  switch (root) {
    case SettingsRoot::CurrentUser: {
      std::string folder = UserSettingsFolder();
      const std::vector<std::string> runKey = KeyFolderNames(kRunKey);
      if (!IsFolder(Join(folder, runKey))) MakeKeyFolders(folder, runKey);
      return folder;
    }
    case SettingsRoot::LocalMachine:
      return MachineSettingsFolder();
    case SettingsRoot::ClassesRoot:
      return Join(MachineSettingsFolder(), KeyFolderNames("Software\\Classes"));
  }
  return {};
}

SettingsStatus FromErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return SettingsStatus::NotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return SettingsStatus::Denied;
    default:
      return SettingsStatus::Failed;
  }
}

// A name no other writer uses at the same time: ".<kind>.<pid>.<n>".
std::string UniqueName(std::string_view kind) {
  static std::atomic<unsigned> counter{0};
  std::string name = ".";
  name.append(kind).append(".").append(std::to_string(::getpid()));
  return name.append(".").append(std::to_string(counter.fetch_add(1)));
}

std::string ValueFile(std::string_view name) { return "v." + EncodeName(name); }

int OpenFolder(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// Whether the key's folder is gone (deleted with its tree) or cannot be asked.
bool Deleted(int folder) {
  struct stat info {};
  return ::fstat(folder, &info) != 0 || info.st_nlink == 0;
}

bool WriteAll(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

bool ReadAll(int fd, std::vector<unsigned char>& content) {
  unsigned char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return true;
    content.insert(content.end(), chunk, chunk + got);
  }
}

// A value file opened and locked: shared by readers, exclusive by a writer, so
// that no reader sees an overwrite in place half done. A file that was renamed
// over or deleted while we waited for the lock is left for the one now at the
// name; after a few such turns the last file opened is taken as it is.
class LockedValueFile {
 public:
  LockedValueFile(int folder, const std::string& file, int openFlags, int lockKind) {
    constexpr int kTurns = 8;
    for (int turn = 0; turn < kTurns; ++turn) {
      Release();
      fd_ = ::openat(folder, file.c_str(), openFlags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
      if (fd_ < 0) return;
      while (::flock(fd_, lockKind) != 0 && errno == EINTR) {
      }
      struct stat info {};
      if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
        Release();
        errno = EINVAL;
        return;
      }
      if (info.st_nlink > 0) return;
    }
  }
  ~LockedValueFile() { Release(); }
  LockedValueFile(const LockedValueFile&) = delete;
  LockedValueFile& operator=(const LockedValueFile&) = delete;

  int Fd() const { return fd_; }

 private:
  void Release() {
    if (fd_ >= 0) ::close(fd_);  // also gives up the lock
    fd_ = -1;
  }

  int fd_ = -1;
};

// Records up to this size are overwritten in place when the size stays: one
// sector at the start of the file, so that one write call puts the whole record
// down, and a writer that dies in it leaves the old record or the new one.
constexpr std::size_t kInPlaceRecordBytes = 512;

bool WriteAllAt(int fd, const unsigned char* bytes, std::size_t size) {
  off_t offset = 0;
  while (size > 0) {
    const ssize_t written = ::pwrite(fd, bytes, size, offset);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += written;
    offset += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Leaves a value file that already holds the record, and overwrites one of the
// same size in place; the caller holds the file's exclusive lock. Neither creates
// nor renames a file: renaming a new file over an old one makes ext4 write the
// new one out at once, which costs far more.
bool OverwriteInPlace(int fd, const std::vector<unsigned char>& record) {
  std::vector<unsigned char> content;
  if (!ReadAll(fd, content)) return false;
  if (content == record) return true;
  if (content.size() != record.size() || record.size() > kInPlaceRecordBytes) return false;
  return WriteAllAt(fd, record.data(), record.size());
}

// Writes the record beside its final name and renames it over that name, so
// that readers in any process see either the whole old value or the whole new
// one. Both names are taken in the folder held open: a key deleted meanwhile
// takes no value.
SettingsStatus ReplaceValueFile(int folder, const std::string& file,
                                const std::vector<unsigned char>& record) {
  const std::string temporary = UniqueName("tmp");
  const int fd =
      ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno == ENOENT ? SettingsStatus::Failed : FromErrno(errno);
  const bool written = WriteAll(fd, record.data(), record.size());
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    ::unlinkat(folder, temporary.c_str(), 0);
    return SettingsStatus::Failed;
  }
  if (::renameat(folder, temporary.c_str(), folder, file.c_str()) != 0) {
    const int error = errno;
    ::unlinkat(folder, temporary.c_str(), 0);
    return FromErrno(error);
  }
  return SettingsStatus::Ok;
}

}  // namespace

std::optional<SettingsKey> SettingsKey::Open(SettingsRoot root, std::string_view path,
                                             SettingsAccess access) {
  const int folder = OpenFolder(Join(RootFolder(root), KeyFolderNames(path)));
  if (folder < 0) return std::nullopt;
  if (access == SettingsAccess::ReadWrite && ::faccessat(folder, ".", W_OK, 0) != 0) {
    ::close(folder);
    return std::nullopt;
  }
  SettingsKey key;
  key.folder_ = folder;
  key.writable_ = access == SettingsAccess::ReadWrite;
  return key;
}

std::optional<SettingsKey> SettingsKey::Create(SettingsRoot root, std::string_view path) {
  const std::vector<std::string> names = KeyFolderNames(path);
  const std::string base = RootFolder(root);
  const std::string keyFolder = Join(base, names);
  // A key that is there needs none of its folders made.
  int folder = OpenFolder(keyFolder);
  if (folder < 0 && MakeKeyFolders(base, names)) folder = OpenFolder(keyFolder);
  if (folder < 0) return std::nullopt;
  SettingsKey key;
  key.folder_ = folder;
  key.writable_ = true;
  return key;
}

SettingsKey::SettingsKey(SettingsKey&& other) noexcept
    : folder_(std::exchange(other.folder_, -1)), writable_(other.writable_) {}

SettingsKey& SettingsKey::operator=(SettingsKey&& other) noexcept {
  if (this != &other) {
    Close();
    folder_ = std::exchange(other.folder_, -1);
    writable_ = other.writable_;
  }
  return *this;
}

SettingsKey::~SettingsKey() { Close(); }

void SettingsKey::Close() {
  if (folder_ >= 0) ::close(folder_);
  folder_ = -1;
}

SettingsStatus SettingsKey::Query(std::string_view name, ValueType* type, void* data,
                                  std::uint32_t* size) const {
  if (folder_ < 0 || Deleted(folder_) || (data != nullptr && size == nullptr)) return SettingsStatus::Failed;
  std::vector<unsigned char> content;
  {
    const LockedValueFile value(folder_, ValueFile(name), O_RDONLY, LOCK_SH);
    if (value.Fd() < 0) return FromErrno(errno);
    if (!ReadAll(value.Fd(), content) || content.size() < 4) return SettingsStatus::Failed;
  }

  std::uint32_t storedType = 0;
  for (int i = 3; i >= 0; --i) storedType = (storedType << 8) | content[static_cast<std::size_t>(i)];
  const std::size_t byteCount = content.size() - 4;
  if (byteCount > UINT32_MAX) return SettingsStatus::Failed;
  if (type != nullptr) *type = static_cast<ValueType>(storedType);
  if (data == nullptr) {
    if (size != nullptr) *size = static_cast<std::uint32_t>(byteCount);
    return SettingsStatus::Ok;
  }
  const bool fits = byteCount <= *size;
  *size = static_cast<std::uint32_t>(byteCount);
  if (!fits) return SettingsStatus::MoreData;
  if (byteCount > 0) std::memcpy(data, content.data() + 4, byteCount);
  return SettingsStatus::Ok;
}

SettingsStatus SettingsKey::Set(std::string_view name, ValueType type, const void* data,
                                std::uint32_t size) const {
  if (folder_ < 0 || !writable_ || (data == nullptr && size != 0) || Deleted(folder_))
    return SettingsStatus::Failed;
  const auto typeNumber = static_cast<std::uint32_t>(type);
  std::vector<unsigned char> record = {
      static_cast<unsigned char>(typeNumber), static_cast<unsigned char>(typeNumber >> 8),
      static_cast<unsigned char>(typeNumber >> 16), static_cast<unsigned char>(typeNumber >> 24)};
  if (size > 0)
    record.insert(record.end(), static_cast<const unsigned char*>(data),
                  static_cast<const unsigned char*>(data) + size);
  const std::string file = ValueFile(name);
  // Held across a replacement too: a writer or reader waiting for this file
  // then finds it renamed over and turns to the new one.
  const LockedValueFile current(folder_, file, O_RDWR, LOCK_EX);
  if (current.Fd() >= 0 && OverwriteInPlace(current.Fd(), record)) return SettingsStatus::Ok;
  return ReplaceValueFile(folder_, file, record);
}

SettingsStatus SettingsKey::SetDword(std::string_view name, std::uint32_t value) const {
  const unsigned char bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                  static_cast<unsigned char>(value >> 16),
                                  static_cast<unsigned char>(value >> 24)};
  return Set(name, ValueType::Dword, bytes, sizeof bytes);
}

SettingsStatus SettingsKey::SetString(std::string_view name, std::string_view text) const {
  std::string withNul(text);
  withNul += '\0';
  return Set(name, ValueType::String, withNul.data(), static_cast<std::uint32_t>(withNul.size()));
}

SettingsStatus SettingsKey::DeleteValue(std::string_view name) const {
  if (folder_ < 0 || !writable_ || Deleted(folder_)) return SettingsStatus::Failed;
  return ::unlinkat(folder_, ValueFile(name).c_str(), 0) == 0 ? SettingsStatus::Ok : FromErrno(errno);
}

std::optional<std::uint32_t> SettingsKey::ValueCount() const {
  if (folder_ < 0 || Deleted(folder_)) return std::nullopt;
  // A description of its own: the listing starts at the beginning.
  const int listing = ::openat(folder_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* folder = listing >= 0 ? ::fdopendir(listing) : nullptr;
  if (folder == nullptr) {
    if (listing >= 0) ::close(listing);
    return std::nullopt;
  }
  std::uint32_t count = 0;
  while (const dirent* entry = ::readdir(folder)) {
    if (std::string_view(entry->d_name).starts_with("v.")) ++count;
  }
  ::closedir(folder);
  return count;
}

std::optional<std::vector<std::string>> SettingsKey::SubkeyNames() const {
  if (folder_ < 0 || Deleted(folder_)) return std::nullopt;
  const int listing = ::openat(folder_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* folder = listing >= 0 ? ::fdopendir(listing) : nullptr;
  if (folder == nullptr) {
    if (listing >= 0) ::close(listing);
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(folder)) {
    const std::string_view file(entry->d_name);
    if (file.starts_with("k.")) names.push_back(DecodeName(file.substr(2)));
  }
  ::closedir(folder);
  return names;
}

SettingsStatus DeleteSettingsTree(SettingsRoot root, std::string_view path) {
  const std::vector<std::string> names = KeyFolderNames(path);
  if (names.empty()) return SettingsStatus::Failed;  // a root is never deleted
  const std::string base = RootFolder(root);
  const std::string folder = Join(base, names);
  const std::string parent = folder.substr(0, folder.rfind('/'));
  // Renamed away first, so that the key vanishes at once for every process; the
  // files are removed afterwards.
  const std::string doomed = parent + "/" + UniqueName("del");
  if (::rename(folder.c_str(), doomed.c_str()) != 0) return FromErrno(errno);
  std::error_code error;
  std::filesystem::remove_all(doomed, error);
  return SettingsStatus::Ok;
}

}  // namespace platform
