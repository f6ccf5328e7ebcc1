// Download answers: each request names a package URL, an offset and a length;
// the piece is fetched with one HTTP Range request and goes up as a frame of the
// request's type with the answer header in front (layouts in wire.h).
#include <curl/curl.h>

#include <cstring>

#include "coprocsim.h"

namespace coprocsim {

namespace {

constexpr long FETCH_TIMEOUT_MS = 10000;
// Status words of our own, beside the HTTP statuses: a request that cannot be
// read, and a transfer that failed below HTTP (1000 + the client's error code).
constexpr uint32_t STATUS_OK = 0;
constexpr uint32_t STATUS_MALFORMED = 1;
constexpr uint32_t STATUS_TRANSPORT = 1000;

CURL *easy = nullptr;

}  // namespace

bool verboseFetch = false;

namespace {

struct Transfer {
  uint8_t *data = nullptr;  // answer data area
  size_t want = 0;          // bytes asked
  size_t got = 0;
  uint64_t offset = 0;
  uint64_t skip = 0;  // a server that ignores the range sends from byte 0
  bool started = false;
  bool keep = false;           // a body of an error status is not data
  uint64_t rangeTotal = 0;     // from Content-Range
  uint64_t contentLength = 0;  // the whole resource in a 200 answer
  long httpStatus = 0;
};

size_t onBody(char *p, size_t size, size_t n, void *user) {
  auto *t = static_cast<Transfer *>(user);
  size_t len = size * n;
  size_t at = 0;
  if (!t->started) {
    t->started = true;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    t->skip = code == 200 ? t->offset : 0;
    t->keep = code == 200 || code == 206;
  }
  if (!t->keep) {
    return len;
  }
  if (t->skip > 0) {
    size_t s = t->skip < len ? static_cast<size_t>(t->skip) : len;
    t->skip -= s;
    at = s;
  }
  size_t room = t->want - t->got;
  size_t take = len - at < room ? len - at : room;
  memcpy(t->data + t->got, p + at, take);
  t->got += take;
  return len;  // the rest of an unranged body is read and thrown away
}

size_t onHeader(char *p, size_t size, size_t n, void *user) {
  auto *t = static_cast<Transfer *>(user);
  size_t len = size * n;
  std::string line(p, len);
  for (auto &c : line) {
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  }
  unsigned long long total = 0;
  if (line.rfind("content-range:", 0) == 0) {
    size_t slash = line.find('/');
    if (slash != std::string::npos && sscanf(line.c_str() + slash + 1, "%llu", &total) == 1) {
      t->rangeTotal = total;
    }
  } else if (line.rfind("content-length:", 0) == 0 && sscanf(line.c_str() + 15, "%llu", &total) == 1) {
    t->contentLength = total;
  }
  return len;
}

// Fetches [offset, offset + want) of url into data. The answer's status word.
uint32_t fetchPiece(const char *url, uint32_t offset, uint8_t *data, size_t want, size_t *got, uint32_t *total) {
  *got = 0;
  *total = 0;
  Transfer t;
  t.data = data;
  t.want = want;
  t.offset = offset;
  char range[48];
  snprintf(range, sizeof range, "%u-%llu", offset, static_cast<unsigned long long>(offset) + (want > 0 ? want - 1 : 0));
  curl_easy_setopt(easy, CURLOPT_URL, url);
  curl_easy_setopt(easy, CURLOPT_RANGE, range);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  CURLcode rc = curl_easy_perform(easy);
  if (rc != CURLE_OK) {
    logEvent("fetch %s bytes %s failed: %s", url, range, curl_easy_strerror(rc));
    return STATUS_TRANSPORT + static_cast<uint32_t>(rc);
  }
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &t.httpStatus);
  const uint64_t whole = t.rangeTotal > 0 ? t.rangeTotal : t.httpStatus == 200 ? t.contentLength : 0;
  *total = whole > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(whole);
  if (t.httpStatus == 206 || t.httpStatus == 200) {
    *got = t.got;
    return STATUS_OK;
  }
  return static_cast<uint32_t>(t.httpStatus);
}

}  // namespace

int fetchInit() {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    return -1;
  }
  easy = curl_easy_init();
  if (easy == nullptr) {
    return -1;
  }
  // The URL comes from the hub's request: plain web fetches only, no file or
  // other schemes, no redirects elsewhere.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, FETCH_TIMEOUT_MS);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
  return 0;
}

void fetchClose() {
  if (easy != nullptr) {
    curl_easy_cleanup(easy);
    easy = nullptr;
    curl_global_cleanup();
  }
}

void fetchAnswer(const uint8_t *req, size_t length) {
  ++stats.requestsDown;
  DownloadRequest r;
  const RequestCheck check = parseRequest(req, length, &r);
  if (check == REQUEST_TOO_SHORT) {
    logEvent("download request of %zu bytes is too short to answer: %s", length, hexOf(req, length).c_str());
    ++stats.dlErrors;
    return;
  }
  static uint8_t piece[DOWNLOAD_PIECE_MAX];
  uint32_t status = STATUS_OK;
  size_t got = 0;
  uint32_t total = 0;
  uint32_t seq = r.seq;
  const size_t want = r.length < DOWNLOAD_PIECE_MAX ? r.length : DOWNLOAD_PIECE_MAX;
  if (check == REQUEST_BAD_URL) {
    status = STATUS_MALFORMED;
    ++stats.dlErrors;
    logEvent("download request seq %u: URL length %u does not fit the request", seq, r.urlLength);
  } else {
    status = fetchPiece(r.url, r.offset, piece, want, &got, &total);
    if (status != STATUS_OK) {
      ++stats.dlErrors;
    }
  }
  if (verboseFetch || status != STATUS_OK) {
    logEvent("download seq %u kind %u offset %u length %u: status %u, %zu bytes of %u", seq, r.kind, r.offset, r.length,
             status, got, total);
  }

  if (faultHits(FAULT_DL_DROP)) {
    ++stats.dlDropped;
    logEvent("download answer seq %u dropped", seq);
    return;
  }
  if (status == STATUS_OK && got > 0 && faultHits(FAULT_DL_SHORT)) {
    size_t cut = faults.shortBytes >= 0 ? static_cast<size_t>(faults.shortBytes) : got / 2;
    if (cut < got) {
      got = cut;
    }
    ++stats.dlShort;
    logEvent("download answer seq %u cut to %zu bytes", seq, got);
  }
  if (faultHits(FAULT_DL_BADSEQ)) {
    ++stats.dlBadSeq;
    logEvent("download answer seq %u numbered %u", seq, seq + 1);
    ++seq;
  }
  Bytes answer;
  buildAnswer(status, r.offset, total, seq, piece, got, &answer);
  if (faultHits(FAULT_DL_LATE)) {
    Bytes frame;
    if (frameEncode(TYPE_DOWNLOAD, answer.data(), answer.size(), &frame)) {
      ++stats.dlLate;
      ++stats.framesUp[1];
      logEvent("download answer seq %u late by %d ms", seq, faults.lateMs);
      lineSendLater(nowMs() + scaledMs(faults.lateMs), frame);
    }
    return;
  }
  lineSendFrame(TYPE_DOWNLOAD, answer.data(), answer.size());
}

}  // namespace coprocsim
