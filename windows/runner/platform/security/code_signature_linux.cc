#include "windows/runner/platform/security/code_signature.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "windows/runner/platform/core/folder_watch.h"
#include "windows/runner/platform/core/unique_handle.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/held_file.h"

namespace kivovpn::platform {
namespace {

struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct CmsFree {
  void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
};
struct StoreFree {
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};
struct CertFree {
  void operator()(X509* p) const { X509_free(p); }
};
struct CertStackFree {
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
// CMS_get0_signers returns a new stack of borrowed certificates: free the stack only.
struct BorrowedStackFree {
  void operator()(STACK_OF(X509) * p) const { sk_X509_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsFree>;
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, StoreCtxFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;
using CertStackPtr = std::unique_ptr<STACK_OF(X509), CertStackFree>;
using BorrowedStackPtr = std::unique_ptr<STACK_OF(X509), BorrowedStackFree>;
struct OpenSslFree {
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};
using OpenSslBytes = std::unique_ptr<unsigned char, OpenSslFree>;

// Leaves the thread's OpenSSL error queue empty: the end of a PEM list and every refused signature
// queue errors that must not reach the next OpenSSL user on this thread.
class ErrorQueueCleaner {
 public:
  ErrorQueueCleaner() = default;
  ~ErrorQueueCleaner() { ERR_clear_error(); }
  ErrorQueueCleaner(const ErrorQueueCleaner&) = delete;
  ErrorQueueCleaner& operator=(const ErrorQueueCleaner&) = delete;
};

constexpr size_t kMaxAnchorFileSize = 1024 * 1024;
constexpr size_t kMaxSubjectSize = 65536;

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// A read-only BIO over the signed range of a byte source, so that CMS_verify digests the content in
// chunks straight from the held file.
struct RangeReader {
  const ByteSource* source;
  uint64_t position;
  uint64_t end;
};

int RangeRead(BIO* bio, char* out, size_t size, size_t* read) {
  auto* reader = static_cast<RangeReader*>(BIO_get_data(bio));
  *read = 0;
  if (reader == nullptr) return 0;
  const uint64_t left = reader->end - reader->position;
  if (left == 0 || size == 0) return 0;
  const size_t count = left < size ? static_cast<size_t>(left) : size;
  if (!reader->source->ReadAt(reader->position,
                              std::span(reinterpret_cast<uint8_t*>(out), count))) {
    return 0;
  }
  reader->position += count;
  *read = count;
  return 1;
}

long RangeControl(BIO* bio, int command, long, void*) {
  auto* reader = static_cast<RangeReader*>(BIO_get_data(bio));
  switch (command) {
    case BIO_CTRL_EOF:
      return reader == nullptr || reader->position == reader->end ? 1 : 0;
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

int RangeCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// The method table is an immutable description shared by every call; OpenSSL expects it to outlive
// the BIOs made from it, so it is made once.
const BIO_METHOD* RangeMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kivovpn range");
    if (m != nullptr) {
      BIO_meth_set_read_ex(m, RangeRead);
      BIO_meth_set_ctrl(m, RangeControl);
      BIO_meth_set_create(m, RangeCreate);
    }
    return m;
  }();
  return method;
}

bool AddAnchorsFromFile(X509_STORE& store, const std::filesystem::path& path) {
  const HeldFile file = HeldFile::Hold(
      path, HoldRequest{.kind = HeldKind::kRegularFile, .single_link = true, .check_trust = true});
  if (!file.IsOpen()) return false;
  HeldFileStatus status;
  if (!file.Status(status) || status.size == 0 || status.size > kMaxAnchorFileSize) return false;
  std::vector<uint8_t> bytes(static_cast<size_t>(status.size));
  if (!file.ReadAt(0, bytes)) return false;
  BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (!bio) return false;
  bool added = false;
  while (CertPtr cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
    added = X509_STORE_add_cert(&store, cert.get()) == 1 || added;
  }
  return added;
}

// Every folder from "/" down to the folder, in that order.
std::vector<std::filesystem::path> FolderChain(const std::filesystem::path& folder) {
  std::filesystem::path prefix = "/";
  std::vector<std::filesystem::path> chain = {prefix};
  for (const auto& part : folder.relative_path()) {
    if (part.empty()) continue;
    prefix /= part;
    chain.push_back(prefix);
  }
  return chain;
}

// Every folder from "/" down to the anchors must be one that only root can change.
bool AnchorFolderIsTrusted(const std::filesystem::path& folder) {
  if (!folder.is_absolute()) return false;
  const std::vector<std::filesystem::path> chain = FolderChain(folder);
  for (size_t i = 0; i < chain.size(); ++i) {
    const bool is_anchor_folder = i + 1 == chain.size();
    const HeldFile held = HeldFile::Hold(chain[i], HoldRequest{.kind = HeldKind::kDirectory,
                                                               .check_trust = true,
                                                               .ancestor_only = !is_anchor_folder});
    if (!held.IsOpen()) return false;
  }
  return true;
}

StorePtr LoadAnchors(const std::filesystem::path& folder) {
  StorePtr store(X509_STORE_new());
  if (!store || !AnchorFolderIsTrusted(folder)) return store;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().extension() == ".pem") AddAnchorsFromFile(*store, it->path());
  }
  return store;
}

// A signer must be certified for code signing: a certificate for anything else signs nothing.
bool IsForCodeSigning(X509* signer) {
  return (X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) != 0 &&
         (X509_get_extended_key_usage(signer) & XKU_CODE_SIGN) != 0;
}

int64_t TimeNs(const struct timespec& time) {
  return static_cast<int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

enum class StampKind { kWhole, kTrustOnly };

// An object that cannot be looked at stamps as zeros, which no existing object matches. A folder
// above the anchors stamps without size and times, but with the owner and the mode that its trust
// rests on (a write grant in an ACL shows in the mode's group bits, its mask).
FileStamp Stamp(const std::filesystem::path& path, StampKind kind) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return {};
  FileStamp stamp{.device = static_cast<uint64_t>(info.st_dev),
                  .inode = static_cast<uint64_t>(info.st_ino),
                  .owner = static_cast<uint32_t>(info.st_uid),
                  .mode = static_cast<uint32_t>(info.st_mode)};
  if (kind == StampKind::kWhole) {
    stamp.size = static_cast<uint64_t>(info.st_size);
    stamp.modified_ns = TimeNs(info.st_mtim);
    stamp.changed_ns = TimeNs(info.st_ctim);
  }
  return stamp;
}

// The folder's ".pem" files in name order, so that the same folder always stamps the same.
std::vector<std::filesystem::path> AnchorFiles(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> anchors;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().extension() == ".pem") anchors.push_back(it->path());
  }
  std::sort(anchors.begin(), anchors.end());
  return anchors;
}

bool SignerUsesSha256(CMS_ContentInfo& cms) {
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(&cms);
  if (signers == nullptr || sk_CMS_SignerInfo_num(signers) != 1) return false;
  X509_ALGOR* digest = nullptr;
  CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(signers, 0), nullptr, nullptr, &digest, nullptr);
  if (digest == nullptr) return false;
  const ASN1_OBJECT* algorithm = nullptr;
  X509_ALGOR_get0(&algorithm, nullptr, nullptr, digest);
  return algorithm != nullptr && OBJ_obj2nid(algorithm) == NID_sha256;
}

}  // namespace

struct TrustAnchors::Store {
  StorePtr store;
};

// The kernel's word on every change to what the anchors came from, set up before they are looked
// at, so that no change made while they are parsed goes unseen: each folder of the chain by its
// owner, mode and presence (and, in its parent, the entry that names it), the anchor folder and
// its files in every respect, and the mount table, since a mount over a folder shows in no watch.
// A change of the mount table counts only where a watched path now lies on another mount: other
// programs mount and unmount all the time (a network namespace is a mount), and each stale
// verdict costs the next client a digest of its whole program.
// Once anything is told the anchors are stale for good; new ones start a new watch.
struct TrustAnchors::Watch {
  std::unique_ptr<FolderWatch> folders;
  UniqueHandle mounts;
  std::vector<std::pair<int, std::string>> entries;  // watched folder, the one entry that matters
  std::vector<std::pair<std::filesystem::path, uint64_t>> mount_ids;  // watched path, its mount
  mutable std::atomic<bool> changed{false};

  // The id of the mount `path` lies on; empty where the kernel does not tell it.
  static std::optional<uint64_t> MountId(const std::filesystem::path& path) {
    struct statx info {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &info) != 0 ||
        (info.stx_mask & STATX_MNT_ID) == 0) {
      return std::nullopt;
    }
    return info.stx_mnt_id;
  }

  bool MountsMoved() const {
    for (const auto& [path, id] : mount_ids) {
      if (MountId(path) != id) return true;
    }
    return false;
  }

  static constexpr uint32_t kSelf = IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF | IN_DONT_FOLLOW;
  static constexpr uint32_t kEntries = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
  static constexpr uint32_t kContent = IN_MODIFY | IN_CLOSE_WRITE;

  bool Add(const std::filesystem::path& path, uint32_t mask, std::string entry) {
    uint32_t error = kErrorSuccess;
    const int watch = folders->Add(path, mask, error);
    if (watch < 0) return false;
    const std::optional<uint64_t> mount = MountId(path);
    if (!mount) return false;
    mount_ids.emplace_back(path, *mount);
    if (!entry.empty()) entries.emplace_back(watch, std::move(entry));
    return true;
  }

  // Notices named for another entry of a folder above the anchor folder say nothing of the chain.
  bool Matters(const FolderNotice& notice) const {
    if (notice.watch < 0 || (notice.events & (IN_Q_OVERFLOW | IN_IGNORED)) != 0) return true;
    if (notice.name.empty()) return true;
    for (const auto& [watch, entry] : entries) {
      if (watch == notice.watch) return notice.name == entry;
    }
    return true;
  }

  // The chain's folders watched; nullptr where the kernel cannot watch them all.
  static std::unique_ptr<Watch> Start(const std::vector<std::filesystem::path>& chain) {
    auto watch = std::make_unique<Watch>();
    uint32_t error = kErrorSuccess;
    watch->folders = FolderWatch::Create(error);
    watch->mounts.Reset(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    if (!watch->folders || !watch->mounts) return nullptr;
    for (size_t i = 0; i < chain.size(); ++i) {
      const bool is_anchor_folder = i + 1 == chain.size();
      const uint32_t mask = kSelf | kEntries | IN_ONLYDIR | (is_anchor_folder ? kContent : 0);
      if (!watch->Add(chain[i], mask, is_anchor_folder ? "" : chain[i + 1].filename().string())) {
        return nullptr;
      }
    }
    return watch;
  }

  bool Changed() const {
    if (changed.load()) return true;
    pollfd fds[] = {{folders->Descriptor(), POLLIN, 0}, {mounts.Get(), POLLPRI, 0}};
    const int ready = ::poll(fds, 2, 0);
    if (ready == 0) return false;
    // The poll itself takes the mount table's news: a later change is told again.
    if (ready < 0 || (fds[1].revents != 0 && MountsMoved()) || (fds[0].revents & ~POLLIN) != 0) {
      changed.store(true);
      return true;
    }
    if ((fds[0].revents & POLLIN) == 0) return false;
    const uint32_t error = folders->Drain([this](const FolderNotice& notice) {
      if (Matters(notice)) changed.store(true);
    });
    // A queue that cannot be read says nothing more: the anchors can no longer be trusted as read.
    if (error != kErrorSuccess) changed.store(true);
    return changed.load();
  }
};

TrustAnchors::TrustAnchors(const std::filesystem::path& folder) : folder_(folder) {
  if (folder.is_absolute()) {
    const std::vector<std::filesystem::path> chain = FolderChain(folder);
    watch_ = Watch::Start(chain);
    for (size_t i = 0; i < chain.size(); ++i) {
      stamps_.push_back(Stamp(chain[i], i + 1 == chain.size() ? StampKind::kWhole
                                                              : StampKind::kTrustOnly));
    }
    anchor_files_ = AnchorFiles(folder);
    for (const std::filesystem::path& anchor : anchor_files_) {
      // Its inode watched too: a change through another link to it shows in no folder.
      if (watch_ && !watch_->Add(anchor, Watch::kSelf | Watch::kContent, "")) watch_.reset();
      stamps_.push_back(Stamp(anchor, StampKind::kWhole));
    }
  }
  store_ = std::make_unique<Store>(Store{LoadAnchors(folder)});
}

TrustAnchors::~TrustAnchors() = default;

bool TrustAnchors::IsCurrent(const std::filesystem::path& folder) const {
  if (folder != folder_ || !folder.is_absolute()) return false;
  if (watch_) return !watch_->Changed();
  const std::vector<std::filesystem::path> chain = FolderChain(folder);
  if (stamps_.size() != chain.size() + anchor_files_.size()) return false;
  for (size_t i = 0; i < chain.size(); ++i) {
    const StampKind kind = i + 1 == chain.size() ? StampKind::kWhole : StampKind::kTrustOnly;
    if (Stamp(chain[i], kind) != stamps_[i]) return false;
  }
  // The folder's entries are the ones listed before; their own changes show in their stamps.
  for (size_t i = 0; i < anchor_files_.size(); ++i) {
    if (Stamp(anchor_files_[i], StampKind::kWhole) != stamps_[chain.size() + i]) return false;
  }
  return true;
}

TrailerState FindSignatureTrailer(const ByteSource& file, SignatureTrailer& trailer) {
  const uint64_t size = file.Size();
  if (size < kSignatureFooterSize) return TrailerState::kAbsent;
  uint8_t footer[kSignatureFooterSize];
  if (!file.ReadAt(size - kSignatureFooterSize, footer)) return TrailerState::kAbsent;
  if (std::string_view(reinterpret_cast<const char*>(footer + 4), kSignatureMagic.size()) !=
      kSignatureMagic) {
    return TrailerState::kAbsent;
  }
  const uint32_t length = Le32(footer);
  if (length == 0 || length > kMaxSignatureSize || length > size - kSignatureFooterSize) {
    return TrailerState::kDamaged;
  }
  trailer.signature_size = length;
  trailer.signature_offset = size - kSignatureFooterSize - length;
  trailer.content_size = trailer.signature_offset;
  return TrailerState::kPresent;
}

uint32_t VerifyCodeSignature(const ByteSource& file, const std::filesystem::path& anchor_folder,
                             std::vector<uint8_t>* signer_subject) {
  return VerifyCodeSignature(file, TrustAnchors(anchor_folder), signer_subject);
}

uint32_t VerifyCodeSignature(const ByteSource& file, const TrustAnchors& trust,
                             std::vector<uint8_t>* signer_subject) {
  const ErrorQueueCleaner cleaner;
  if (signer_subject != nullptr) signer_subject->clear();
  SignatureTrailer trailer;
  switch (FindSignatureTrailer(file, trailer)) {
    case TrailerState::kAbsent:
      return kTrustENoSignature;
    case TrailerState::kDamaged:
      return kTrustEBadDigest;
    case TrailerState::kPresent:
      break;
  }
  std::vector<uint8_t> der(trailer.signature_size);
  if (!file.ReadAt(trailer.signature_offset, der)) return kTrustEBadDigest;
  const unsigned char* cursor = der.data();
  CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(der.size())));
  if (!cms || cursor != der.data() + der.size() ||
      OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed ||
      CMS_is_detached(cms.get()) != 1 || !SignerUsesSha256(*cms)) {
    return kTrustEBadDigest;
  }

  // First the signature over the content (digest and signer), then the chain to an anchor, so that
  // the two failures keep their own statuses.
  const BIO_METHOD* method = RangeMethod();
  if (method == nullptr) return kTrustEBadDigest;
  RangeReader reader{&file, 0, trailer.content_size};
  BioPtr content(BIO_new(method));
  if (!content) return kTrustEBadDigest;
  BIO_set_data(content.get(), &reader);
  if (CMS_verify(cms.get(), nullptr, nullptr, content.get(), nullptr,
                 CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
    return kTrustEBadDigest;
  }
  BorrowedStackPtr signers(CMS_get0_signers(cms.get()));
  if (!signers || sk_X509_num(signers.get()) != 1) return kTrustEBadDigest;
  X509* signer = sk_X509_value(signers.get(), 0);

  X509_STORE* const anchors = trust.store_->store.get();
  CertStackPtr included(CMS_get1_certs(cms.get()));
  StoreCtxPtr context(X509_STORE_CTX_new());
  if (anchors == nullptr || !context ||
      X509_STORE_CTX_init(context.get(), anchors, signer, included.get()) != 1 ||
      X509_verify_cert(context.get()) != 1) {
    return kCertEUntrustedRoot;
  }
  if (!IsForCodeSigning(signer)) return kCertEWrongUsage;

  unsigned char* encoded = nullptr;
  const int subject_size = i2d_X509_NAME(X509_get_subject_name(signer), &encoded);
  const OpenSslBytes subject(encoded);
  if (subject_size <= 0 || static_cast<size_t>(subject_size) > kMaxSubjectSize) {
    return kCertEUntrustedRoot;
  }
  if (signer_subject != nullptr) {
    signer_subject->assign(subject.get(), subject.get() + subject_size);
  }
  return kErrorSuccess;
}

}  // namespace kivovpn::platform
