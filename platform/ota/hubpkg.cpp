// hubpkg: makes, lists and checks the hub's signed update packages.
//   hubpkg create --key KEY.pem --out PACKAGE NAME:VERSION:FILE...
//   hubpkg list PACKAGE
//   hubpkg verify --pub PUB.pem PACKAGE
// Exit status: 0 done / all checks hold, 1 a check or an input failed (reason on
// standard error), 2 wrong usage.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ota_pkg.h"
#include "ota_sign.h"

namespace {

// Builds a package from image files, or reads one back to print or check it. main picks the
// command after parseArgs has split options from operands, and each command refuses options that
// belong to another. Create fixes the head's layout first, copies and hashes the images at their
// offsets, then writes the signed head last, all into a side file that is renamed on success. List
// and verify both start from loadHead, and verify goes on to the signature and then the images.
// Status codes travel up as return values, with the reason already printed where the failure was
// found.
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAIL = 1;
constexpr int EXIT_USAGE = 2;
constexpr size_t COPY_CHUNK = 64 * 1024;

constexpr const char *USAGE =
    "usage: hubpkg create --key KEY.pem --out PACKAGE NAME:VERSION:FILE...\n"
    "       hubpkg list PACKAGE\n"
    "       hubpkg verify --pub PUB.pem PACKAGE\n"
    "\n"
    "create  signs a package of the images given, in that order; the first two colons\n"
    "        of each argument split NAME (KERNEL, ROOTFS, APP, APP_ZIP, ROOTFS_ZIP, NCP,\n"
    "        MCU, ENV, UBOOT, ...), VERSION and FILE. KEY.pem: an Ed25519 private key\n"
    "        (openssl genpkey -algorithm ed25519 -out KEY.pem).\n"
    "list    prints the package's head, one image a line: NAME VERSION LENGTH OFFSET SHA256.\n"
    "verify  checks the head's signature against PUB.pem and every image's SHA-256.\n"
    "\n"
    "exit status: 0 done or all checks hold, 1 failed (reason on standard error), 2 usage\n";

// Shared by copyImage and cmdVerify, which keeps 64 KiB off the stack but means that two copies or
// checks must not run at once.
unsigned char g_chunk[COPY_CHUNK];

int usageError(const char *why) {
  std::fprintf(stderr, "hubpkg: %s\n%s", why, USAGE);
  return EXIT_USAGE;
}

// The reason on standard error; EXIT_FAIL.
int fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Callers pass strerror(errno) as an argument, so errno is read before the prints here can change
// it.
int fail(const char *fmt, ...) {
  std::fprintf(stderr, "hubpkg: ");
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "\n");
  return EXIT_FAIL;
}

// An empty string stands for an option that was not given, so an explicit empty value counts as
// missing too. When an option is repeated, the last value wins.
struct args_t {
  std::string key;
  std::string out;
  std::string pub;
  std::vector<std::string> rest;
};

// Options "--key X", "--out X", "--pub X" anywhere; everything else in order.
bool parseArgs(int argc, char **argv, int first, args_t *a, std::string *why) {
  for (int i = first; i < argc; ++i) {
    std::string arg = argv[i];
    std::string *dest = arg == "--key" ? &a->key : arg == "--out" ? &a->out : arg == "--pub" ? &a->pub : nullptr;
    if (dest != nullptr) {
      // The next argument is taken as the value whatever it looks like: "--key --out" sets key to
      // "--out".
      if (i + 1 >= argc) {
        *why = arg + " needs a value";
        return false;
      }
      *dest = argv[++i];
    } else if (arg.size() > 1 && arg[0] == '-') {
      *why = "unknown option " + arg;
      return false;
    } else {
      // A lone "-" lands here as an operand because the option test asks for more than one
      // character.
      a->rest.push_back(arg);
    }
  }
  return true;
}

// Loops over short reads until n bytes are in or the file ends. True with *got below n therefore
// means end of file, and false means pread failed, with its errno kept for the caller's message.
bool readAt(int fd, void *buf, size_t n, off_t at, size_t *got) {
  *got = 0;
  while (*got < n) {
    ssize_t r = pread(fd, static_cast<char *>(buf) + *got, n - *got, at + static_cast<off_t>(*got));
    if (r < 0 && errno == EINTR) {
      continue;
    }
    if (r < 0) {
      return false;
    }
    if (r == 0) {
      break;
    }
    *got += static_cast<size_t>(r);
  }
  return true;
}

// True only when all n bytes were written. A write that takes nothing counts as a failure, since
// retrying it could loop forever.
bool writeAt(int fd, const void *buf, size_t n, off_t at) {
  size_t done = 0;
  while (done < n) {
    ssize_t w = pwrite(fd, static_cast<const char *>(buf) + done, n - done, at + static_cast<off_t>(done));
    if (w < 0 && errno == EINTR) {
      continue;
    }
    if (w <= 0) {
      return false;
    }
    done += static_cast<size_t>(w);
  }
  return true;
}

// Reads the package's head: EXIT_OK, or EXIT_FAIL with the reason printed.
int loadHead(const char *path, int *fd, char *text, ota_pkg_head_t *head) {
  *fd = open(path, O_RDONLY | O_CLOEXEC);
  // The descriptor belongs to the caller from here on, even when a later step fails, so callers
  // close it whenever it is not negative.
  if (*fd < 0) {
    return fail("cannot open %s: %s", path, std::strerror(errno));
  }
  size_t got = 0;
  if (!readAt(*fd, text, OTA_PKG_HEAD_MAX, 0, &got)) {
    return fail("cannot read %s: %s", path, std::strerror(errno));
  }
  ota_pkg_result r = ota_pkg_head_parse(text, got, head);
  if (r != OTA_PKG_OK) {
    return fail("%s: %s", path, ota_pkg_result_text(r));
  }
  // The read may have run on into image bytes, so the text is cut at the head's end. The buffer
  // needs OTA_PKG_HEAD_MAX + 1 bytes for the case where the head fills the whole read.
  text[head->head_length] = '\0';
  return EXIT_OK;
}

struct image_arg_t {
  std::string name;
  std::string version;
  std::string file;
};

// Only the first two colons split: "APP:1.2:/tmp/a:b.bin" has them at 3 and 7, giving "APP", "1.2"
// and "/tmp/a:b.bin". An empty file part is refused here; an empty name or version is left to the
// caller's checks.
bool splitImageArg(const std::string &arg, image_arg_t *img) {
  size_t a = arg.find(':');
  // With no first colon b becomes npos as well, so the one test below covers both missing colons.
  size_t b = a == std::string::npos ? a : arg.find(':', a + 1);
  if (b == std::string::npos || b + 1 == arg.size()) {
    return false;
  }
  img->name = arg.substr(0, a);
  img->version = arg.substr(a + 1, b - a - 1);
  img->file = arg.substr(b + 1);
  return true;
}

// Copies `file` to `out` at `at`, hashing what is copied; its length must stay `length`.
int copyImage(const image_arg_t &img, uint64_t length, int out, uint64_t at, unsigned char *sha256) {
  int fd = open(img.file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return fail("cannot open %s: %s", img.file.c_str(), std::strerror(errno));
  }
  ota_sha256_t sha;
  if (ota_sha256_begin(&sha) != 0) {
    close(fd);
    return fail("no SHA-256 context");
  }
  uint64_t done = 0;
  int rc = EXIT_OK;
  for (;;) {
    size_t got = 0;
    if (!readAt(fd, g_chunk, sizeof g_chunk, static_cast<off_t>(done), &got)) {
      rc = fail("cannot read %s: %s", img.file.c_str(), std::strerror(errno));
      break;
    }
    if (got == 0) {
      break;
    }
    // The length test comes before the write so that a file that grew cannot spill past its place
    // in the package. For a length of 100000 the reads give 65536 and 34464; one extra byte makes
    // the second total 100001, which is refused unwritten.
    if (done + got > length || !writeAt(out, g_chunk, got, static_cast<off_t>(at + done))) {
      rc = done + got > length ? fail("%s changed while it was packed", img.file.c_str())
                               : fail("cannot write the package: %s", std::strerror(errno));
      break;
    }
    ota_sha256_update(&sha, g_chunk, got);
    done += got;
  }
  close(fd);
  // Catches a file that shrank, which the loop sees only as an ordinary end of file.
  if (rc == EXIT_OK && done != length) {
    rc = fail("%s changed while it was packed", img.file.c_str());
  }
  // Runs after a failed copy too, so that every successful begin gets its end. The digest is asked
  // for only after a full copy, and an earlier failure keeps its own reason.
  if (ota_sha256_end(&sha, rc == EXIT_OK ? sha256 : nullptr) != 0 && rc == EXIT_OK) {
    rc = fail("SHA-256 failed");
  }
  return rc;
}

int cmdCreate(const args_t &a) {
  if (a.key.empty() || a.out.empty() || a.rest.empty() || !a.pub.empty()) {
    return usageError("create needs --key, --out and at least one NAME:VERSION:FILE");
  }
  // Must precede the loop, which indexes head.images by argument number.
  if (a.rest.size() > static_cast<size_t>(OTA_PKG_IMAGES_MAX)) {
    return fail("%s", ota_pkg_result_text(OTA_PKG_TOO_MANY));
  }
  std::vector<image_arg_t> imgs(a.rest.size());
  ota_pkg_head_t head{};
  for (size_t i = 0; i < a.rest.size(); ++i) {
    if (!splitImageArg(a.rest[i], &imgs[i])) {
      return usageError(("not NAME:VERSION:FILE: " + a.rest[i]).c_str());
    }
    ota_pkg_image_t *h = &head.images[i];
    if (ota_pkg_check_name(imgs[i].name.c_str()) != OTA_PKG_OK) {
      return fail("%s: %s", a.rest[i].c_str(), ota_pkg_result_text(OTA_PKG_BAD_NAME));
    }
    if (ota_pkg_check_version(imgs[i].version.c_str()) != OTA_PKG_OK) {
      return fail("%s: %s", a.rest[i].c_str(), ota_pkg_result_text(OTA_PKG_BAD_VERSION));
    }
    // strcpy has no bound of its own, so both copies must stay behind the name and version checks.
    std::strcpy(h->name, imgs[i].name.c_str());
    std::strcpy(h->version, imgs[i].version.c_str());
    // head.count is still i here, so the new entry is not yet counted and the name is compared
    // with earlier images only.
    if (ota_pkg_head_find(&head, h->name) != nullptr) {
      return fail("%s: %s", a.rest[i].c_str(), ota_pkg_result_text(OTA_PKG_DUPLICATE));
    }
    struct stat st;
    if (stat(imgs[i].file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return fail("%s is not a readable file", imgs[i].file.c_str());
    }
    if (st.st_size == 0) {
      return fail("%s: %s", imgs[i].file.c_str(), ota_pkg_result_text(OTA_PKG_EMPTY_IMAGE));
    }
    // This length fixes the layout; copyImage later holds the file to it.
    h->length = static_cast<uint64_t>(st.st_size);
    head.count = static_cast<int>(i) + 1;
  }
  char why[256];
  // Loaded before the output is created, so a bad key leaves no file behind. Every return from
  // here on has to free it.
  EVP_PKEY *key = ota_key_load_private(a.key.c_str(), why, sizeof why);
  if (key == nullptr) {
    return fail("%s", why);
  }
  // Digests are of fixed width, so the head's layout is known before the images are
  // read: each image is hashed while it is copied, once.
  char text[OTA_PKG_HEAD_MAX + 1];
  // The digests are still zero in this pass; it is run for the offsets and the signed length.
  ota_pkg_result r = ota_pkg_head_layout(&head, text, sizeof text);
  if (r != OTA_PKG_OK) {
    ota_key_free(key);
    return fail("%s: %s", a.out.c_str(), ota_pkg_result_text(r));
  }
  // Being in the same directory as the target, the side file can replace it by a rename in one
  // step, and an existing package stays intact until then.
  std::string tmp = a.out + ".part";
  int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    ota_key_free(key);
    return fail("cannot create %s: %s", tmp.c_str(), std::strerror(errno));
  }
  int rc = EXIT_OK;
  for (int i = 0; i < head.count && rc == EXIT_OK; ++i) {
    rc = copyImage(imgs[static_cast<size_t>(i)], head.images[i].length, out, head.images[i].offset,
                   head.images[i].sha256);
  }
  if (rc == EXIT_OK) {
    // The second layout, now with real digests, must come out as long as the first, because the
    // images already sit at offsets computed from it.
    int signed_length = head.signed_length;
    r = ota_pkg_head_layout(&head, text, sizeof text);
    char sig_line[2 * OTA_PKG_SIG_BYTES + 8];
    if (r != OTA_PKG_OK || head.signed_length != signed_length ||
        ota_sign(key, text, static_cast<size_t>(head.signed_length), head.sig) != 0) {
      rc = fail("cannot sign %s", a.out.c_str());
    } else {
      int n = ota_pkg_sig_line(head.sig, sig_line, sizeof sig_line);
      // The signature line follows directly after the text it covers. fsync comes before the
      // rename so that the final name is not given to data that has yet to reach the disk.
      if (!writeAt(out, text, static_cast<size_t>(head.signed_length), 0) ||
          !writeAt(out, sig_line, static_cast<size_t>(n), head.signed_length) || fsync(out) != 0) {
        rc = fail("cannot write %s: %s", tmp.c_str(), std::strerror(errno));
      }
    }
  }
  ota_key_free(key);
  // close can still report a write error, so its result is checked before the rename.
  if (close(out) != 0 && rc == EXIT_OK) {
    rc = fail("cannot write %s: %s", tmp.c_str(), std::strerror(errno));
  }
  if (rc == EXIT_OK && rename(tmp.c_str(), a.out.c_str()) != 0) {
    rc = fail("cannot rename %s: %s", tmp.c_str(), std::strerror(errno));
  }
  if (rc != EXIT_OK) {
    unlink(tmp.c_str());
  }
  return rc;
}

// The head is parsed but its signature is not checked; that is left to verify, which has the key.
int cmdList(const args_t &a) {
  if (a.rest.size() != 1 || !a.key.empty() || !a.out.empty() || !a.pub.empty()) {
    return usageError("list needs one PACKAGE");
  }
  int fd = -1;
  char text[OTA_PKG_HEAD_MAX + 1];
  ota_pkg_head_t head;
  int rc = loadHead(a.rest[0].c_str(), &fd, text, &head);
  if (fd >= 0) {
    close(fd);
  }
  if (rc == EXIT_OK) {
    std::fputs(text, stdout);
  }
  return rc;
}

int cmdVerify(const args_t &a) {
  if (a.pub.empty() || a.rest.size() != 1 || !a.key.empty() || !a.out.empty()) {
    return usageError("verify needs --pub and one PACKAGE");
  }
  const char *path = a.rest[0].c_str();
  int fd = -1;
  char text[OTA_PKG_HEAD_MAX + 1];
  ota_pkg_head_t head;
  int rc = loadHead(path, &fd, text, &head);
  if (rc != EXIT_OK) {
    if (fd >= 0) {
      close(fd);
    }
    return rc;
  }
  char why[256];
  EVP_PKEY *key = ota_key_load_public(a.pub.c_str(), why, sizeof why);
  if (key == nullptr) {
    close(fd);
    return fail("%s", why);
  }
  // Checked before any image, since the offsets, lengths and digests used below come from this
  // head. A failure sets rc, which skips the loop.
  if (ota_head_verify(key, text, &head) != 0) {
    rc = fail("%s: signature does not hold for %s", path, a.pub.c_str());
  }
  ota_key_free(key);
  for (int i = 0; i < head.count && rc == EXIT_OK; ++i) {
    const ota_pkg_image_t *img = &head.images[i];
    ota_sha256_t sha;
    if (ota_sha256_begin(&sha) != 0) {
      rc = fail("no SHA-256 context");
      break;
    }
    uint64_t done = 0;
    while (done < img->length) {
      // Capped at what is left of this image, so that bytes of the next one never enter the
      // digest.
      size_t want = img->length - done < COPY_CHUNK ? static_cast<size_t>(img->length - done) : COPY_CHUNK;
      size_t got = 0;
      if (!readAt(fd, g_chunk, want, static_cast<off_t>(img->offset + done), &got) || got != want) {
        break;
      }
      ota_sha256_update(&sha, g_chunk, got);
      done += got;
    }
    unsigned char digest[OTA_PKG_DIGEST_BYTES];
    bool ended = ota_sha256_end(&sha, digest) == 0;
    // Tested before the digest, because a cut image would fail that as well and hide the more
    // exact reason.
    if (done != img->length) {
      rc = fail("%s: package ends inside image %s", path, img->name);
    } else if (!ended || std::memcmp(digest, img->sha256, sizeof digest) != 0) {
      rc = fail("%s: digest of image %s does not hold", path, img->name);
    }
  }
  close(fd);
  if (rc == EXIT_OK) {
    std::printf("%s: signature and %d image digests hold\n", path, head.count);
  }
  return rc;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    return usageError("no command");
  }
  std::string cmd = argv[1];
  if (cmd == "-h" || cmd == "--help") {
    std::fputs(USAGE, stdout);
    return EXIT_OK;
  }
  // Help wins anywhere on the line, even in the place of an option's value. It has to be looked
  // for before parseArgs, which would refuse "-h" as an unknown option.
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      std::fputs(USAGE, stdout);
      return EXIT_OK;
    }
  }
  args_t a;
  std::string why;
  if (!parseArgs(argc, argv, 2, &a, &why)) {
    return usageError(why.c_str());
  }
  if (cmd == "create") {
    return cmdCreate(a);
  }
  if (cmd == "list") {
    return cmdList(a);
  }
  if (cmd == "verify") {
    return cmdVerify(a);
  }
  return usageError(("unknown command " + cmd).c_str());
}
