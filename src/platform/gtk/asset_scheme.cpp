// The shell's asset scheme: local files the asset source judges, streamed as slices of the open file.

#include <gio/gio.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>

#include "platform/gtk/shell.h"
#include "platform/gtk/shell_access.h"

namespace mavren::platform::gtk {
namespace {

// A stream of `remaining` bytes of a file from `offset`, so that a range is answered without holding it in
// memory. The engine reads it off the main thread, one read at a time.
struct FileSlice {
  // Must stay the first member: the casts between GInputStream and FileSlice pointers rely on it.
  GInputStream parent_instance;
  int fd;
  guint64 offset;
  guint64 remaining;
};
struct FileSliceClass {
  GInputStreamClass parent_class;
};
G_DEFINE_TYPE(FileSlice, file_slice, G_TYPE_INPUT_STREAM)

gssize file_slice_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
  auto* self = reinterpret_cast<FileSlice*>(stream);
  if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
  // Caps the read at the end of the slice. With 10 bytes remaining and a count of 4096 it asks for
  // 10; once nothing remains the function returns 0, which GIO takes as end of stream.
  const gsize wanted = static_cast<gsize>(std::min<guint64>(count, self->remaining));
  if (wanted == 0) return 0;
  ssize_t got = 0;
  do {
    // The position comes from offset, not from the descriptor's own file position. A call that a
    // signal interrupted is simply repeated.
    got = ::pread(self->fd, buffer, wanted, static_cast<off_t>(self->offset));
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    int code = errno;
    g_set_error(error, G_IO_ERROR, g_io_error_from_errno(code), "%s", g_strerror(code));
    return -1;
  }
  // A short read is fine: only the bytes received are counted, and the next read goes on from
  // there. If the file ends before the slice does, pread gives 0 and the stream ends early.
  self->offset += static_cast<guint64>(got);
  self->remaining -= static_cast<guint64>(got);
  return got;
}

// Runs from both close and finalize. The -1 makes the second call do nothing; otherwise it could
// close a number the process has reused for another file.
void file_slice_release(FileSlice* self) {
  if (self->fd >= 0) ::close(self->fd);
  self->fd = -1;
}

gboolean file_slice_close(GInputStream* stream, GCancellable*, GError**) {
  file_slice_release(reinterpret_cast<FileSlice*>(stream));
  return TRUE;
}

void file_slice_finalize(GObject* object) {
  file_slice_release(reinterpret_cast<FileSlice*>(object));
  // GObject needs this call, last, so that the parent classes can release their part of the
  // instance.
  G_OBJECT_CLASS(file_slice_parent_class)->finalize(object);
}

void file_slice_class_init(FileSliceClass* klass) {
  G_INPUT_STREAM_CLASS(klass)->read_fn = &file_slice_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = &file_slice_close;
  G_OBJECT_CLASS(klass)->finalize = &file_slice_finalize;
}

// A new instance is zeroed, and 0 is a valid descriptor, so "none" has to be set explicitly.
void file_slice_init(FileSlice* self) { self->fd = -1; }

// Takes ownership of `fd`, which is closed with the stream. The caller receives a reference to
// unref.
GInputStream* file_slice_new(int fd, guint64 offset, guint64 length) {
  auto* self = static_cast<FileSlice*>(g_object_new(file_slice_get_type(), nullptr));
  self->fd = fd;
  self->offset = offset;
  self->remaining = length;
  return G_INPUT_STREAM(self);
}

}  // namespace

// A local file of the asset scope, judged by the asset source; only the page's own origin may read it.
void ShellAccess::on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  SoupMessageHeaders* request_headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* range = request_headers ? soup_message_headers_get_one(request_headers, "Range") : nullptr;
  FileResponse file = shell->options_.assets(uri ? uri : "", range ? range : "");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  std::string page_origin = shell->options_.scheme + "://localhost";
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", page_origin.c_str());
  soup_message_headers_append(headers, "Accept-Ranges", "bytes");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  if (!file.content_range.empty()) soup_message_headers_append(headers, "Content-Range", file.content_range.c_str());
  // Without an open file, the source's status goes out with an empty body and the same headers,
  // and no stream is made.
  if (file.fd < 0) {
    finish(request, file.status, "text/plain", "", headers);
    return;
  }
  GInputStream* stream = file_slice_new(file.fd, file.offset, file.length);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file.length));
  webkit_uri_scheme_response_set_status(response, file.status, nullptr);
  webkit_uri_scheme_response_set_content_type(
      response, file.mime_type.empty() ? "application/octet-stream" : file.mime_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // WebKit holds its own references while it sends the body, so only the ones created here are
  // dropped.
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace mavren::platform::gtk
