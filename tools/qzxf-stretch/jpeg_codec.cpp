// tools/qzxf-stretch/jpeg_codec.cpp
//
// libjpeg's error manager for the JPEG reader and writer (jpeg_codec.h): errors jump back to
// their region, warnings that lose pixels are errors, the others are kept for stderr.
#include "jpeg_codec.h"

#include <cerrno>
#include <cstring>

// After jpeglib.h: the message codes.
#include <jerror.h>

namespace qzxf_cli {
namespace {

extern "C" void OnJpegError(j_common_ptr cinfo) {
  JpegError* e = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  if (cinfo->err->msg_code == JERR_FILE_WRITE) {
    e->writeErrno = errno ? errno : EIO;
  }
  std::longjmp(e->jump, 1);
}

extern "C" void OnJpegMessage(j_common_ptr cinfo, int level) {
  if (level >= 0) {  // libjpeg's tracing
    return;
  }
  switch (cinfo->err->msg_code) {
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_HIT_MARKER:
    case JWRN_MUST_RESYNC:
    case JWRN_BOGUS_PROGRESSION:
    case JWRN_NOT_SEQUENTIAL:
      OnJpegError(cinfo);  // the entropy-coded data is damaged: pixels are lost
      break;
    default:
      break;
  }
  JpegError* e = reinterpret_cast<JpegError*>(cinfo->err);
  char text[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, text);
  for (int i = 0; i < e->warningCount; ++i) {
    if (std::strcmp(e->warnings[i], text) == 0) {
      return;
    }
  }
  if (e->warningCount < kJpegWarningsKept) {
    std::memcpy(e->warnings[e->warningCount++], text, sizeof text);
  } else {
    ++e->warningsMore;
  }
}

}  // namespace

void SetUpErrors(JpegError& e, jpeg_error_mgr*& err) {
  std::memset(&e, 0, sizeof e);
  err = jpeg_std_error(&e.manager);
  e.manager.error_exit = OnJpegError;
  e.manager.emit_message = OnJpegMessage;
}

std::vector<std::string> JpegWarnings(const JpegError& e) {
  std::vector<std::string> lines(e.warnings, e.warnings + e.warningCount);
  if (e.warningsMore > 0) {
    lines.push_back("and " + std::to_string(e.warningsMore) + " other warnings");
  }
  return lines;
}

}  // namespace qzxf_cli
