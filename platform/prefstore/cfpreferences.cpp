#include "platform/prefstore/cfpreferences.h"

#include <memory>

#include "platform/base/env.h"
#include "platform/plist/plist_read.h"

namespace platform {
namespace {

constexpr const char* kCurrentUser = "kCFPreferencesCurrentUser";
constexpr const char* kAnyHost = "kCFPreferencesAnyHost";

// The domain's file path; empty when no reference can be formed.
std::string DomainPath(const std::string& domain) {
  FolderItemPtr file = PreferenceFile(domain);
  return file ? file->UnixpathMBS() : "";
}

}  // namespace

FolderItemPtr PreferenceFile(const std::string& domain) {
  FolderItemPtr library = SpecialFolder::UserLibrary();
  if (!library) return nullptr;
  FolderItemPtr folder = library->Child("Preferences");
  if (!folder) return nullptr;
  return folder->Child(domain + ".plist");
}

struct CFPreferencesMBS::Domain {
  std::string name;
  PlistPtr memory;
  std::string loaded;  // the bytes memory was loaded from; empty: none
  KeyChanges pending;  // an empty pointer removes the key
};

CFPreferencesMBS::CFPreferencesMBS() = default;
CFPreferencesMBS::~CFPreferencesMBS() = default;

std::shared_ptr<CFStringMBS> CFPreferencesMBS::kCFPreferencesCurrentUser() const {
  return NewCFStringMBS(kCurrentUser);
}

std::shared_ptr<CFStringMBS> CFPreferencesMBS::kCFPreferencesAnyHost() const {
  return NewCFStringMBS(kAnyHost);
}

CFPreferencesMBS::Domain& CFPreferencesMBS::Use(const std::string& application_id) {
  auto it = domains_.find(application_id);
  if (it != domains_.end()) return *it->second;
  auto domain = std::make_unique<Domain>();
  domain->name = application_id;
  Domain& d = *domain;
  domains_.emplace(application_id, std::move(domain));
  LoadFromFile(d);
  return d;
}

void CFPreferencesMBS::NoteStamp(const std::string& path, const FileStamp& stamp) {
  FileLog& log = file_logs_[path];
  if (!(log.stamp == stamp)) log.lines.clear();
  log.stamp = stamp;
}

void CFPreferencesMBS::LogOnce(const std::string& path, const std::string& line) {
  if (!file_logs_[path].lines.insert(line).second) return;
  System::DebugLog(line);
}

void CFPreferencesMBS::LogOnceUntilFileChanges(const std::shared_ptr<CFStringMBS>& application_id,
                                               const std::string& line) {
  if (!application_id) return;
  Use(application_id->str());  // loaded, so its file's stamp is noted
  std::string path = DomainPath(application_id->str());
  if (path.empty()) {
    System::DebugLog(line);
    return;
  }
  LogOnce(path, line);
}

void CFPreferencesMBS::ReportUnreadable(const std::string& path, const std::string& reason) {
  LogOnce(path, "The preferences file " + path + " could not be read (" + reason +
                    "); it is left untouched and its settings are not used.");
}

// Loads memory from the file, with the pending keys on top. The file is
// taken as empty when it is missing or cannot be read. False when it could
// not be read. A file that holds known's bytes takes known's dictionary
// unparsed.
bool CFPreferencesMBS::LoadFromFile(Domain& d, KnownFile* known) {
  PlistPtr dict(plist_new_dict());
  std::string path = DomainPath(d.name);
  bool read = true;
  d.loaded.clear();
  if (!path.empty()) {
    PrefFile file = ReadPrefFile(path, known);
    NoteStamp(path, file.stamp);
    if (file.state == PrefFile::kUnreadable) {
      ReportUnreadable(path, file.reason);
      read = false;
    } else if (file.state == PrefFile::kRead) {
      dict = std::move(file.dict);
      d.loaded = std::move(file.bytes);
    }
  }
  ApplyKeyChanges(d.pending, dict.get());
  d.memory = std::move(dict);
  return read;
}

void CFPreferencesMBS::ReportWriteFailure(const std::string& path, const std::string& error) {
  auto [it, added] = write_failures_.emplace(path, error);
  if (!added && it->second == error) return;
  it->second = error;
  System::DebugLog("The preferences file " + path + " could not be written (" + error + ").");
}

// Writes the pending keys into the file as it is now (platform/prefstore/pref_write.h).
// True when they are written (*written: the bytes and what they read back
// as); false (keys still pending, with what another program changed that
// the write could not put in place) when the file cannot be read or
// written. Memory is handed to the write (the file as loaded, with the
// pending keys on top): the caller loads it again.
bool CFPreferencesMBS::WritePending(Domain& d, KnownFile* written) {
  std::string path = DomainPath(d.name);
  if (path.empty()) return false;
  KnownFile loaded;
  if (!d.loaded.empty()) loaded = KnownFile{std::move(d.loaded), std::move(d.memory)};
  WriteResult result = WritePendingKeys(path, d.pending, write_hooks_, &loaded);
  switch (result.kind) {
    case WriteResult::kWritten:
      d.pending.clear();
      write_failures_.erase(path);
      *written = std::move(result.written);
      return true;
    case WriteResult::kUnreadable:
      // Against the stamp of the last load: a file changed since then is
      // noted by the load that follows, which may say it once more.
      ReportUnreadable(path, result.reason);
      break;
    case WriteResult::kFailed:
      ReportWriteFailure(path, result.reason);
      break;
  }
  d.pending.merge(result.carried);  // keys pending anew stay as they are
  return false;
}

std::shared_ptr<CFObjectMBS> CFPreferencesMBS::CopyAppValue(
    const std::shared_ptr<CFStringMBS>& key, const std::shared_ptr<CFStringMBS>& application_id) {
  if (!key || !application_id) return nullptr;
  Domain& d = Use(application_id->str());
  std::string name = key->str();
  if (name.find('\0') != std::string::npos) return nullptr;  // no stored key holds a NUL
  return CFObjectFromNode(plist_dict_get_item(d.memory.get(), name.c_str()));
}

void CFPreferencesMBS::SetAppValue(const std::shared_ptr<CFStringMBS>& key,
                                   const std::shared_ptr<CFObjectMBS>& value,
                                   const std::shared_ptr<CFStringMBS>& application_id) {
  if (!key || !application_id) return;
  Domain& d = Use(application_id->str());
  std::string name = key->str();
  if (name.find('\0') != std::string::npos) return;
  d.pending[name] = value ? PlistPtr(CopyNode(value->Node())) : PlistPtr();
  SetOrRemoveKey(d.memory.get(), name, value ? value->Node() : nullptr);
}

bool CFPreferencesMBS::Synchronize(const std::shared_ptr<CFStringMBS>& application_id,
                                   const std::shared_ptr<CFStringMBS>& user,
                                   const std::shared_ptr<CFStringMBS>& host) {
  if (!application_id || !user || !host) return false;
  if (user->str() != kCurrentUser || host->str() != kAnyHost) return false;
  Domain& d = Use(application_id->str());
  // A file that still holds what was written (or, with nothing to write,
  // what was loaded, which memory then holds unchanged) is not parsed again.
  KnownFile known;
  if (d.pending.empty() && !d.loaded.empty())
    known = KnownFile{std::move(d.loaded), std::move(d.memory)};
  const bool written = d.pending.empty() || WritePending(d, &known);
  return LoadFromFile(d, &known) && written;
}

}  // namespace platform
