// Shared by the machine's web files.

// Documents are fetched by absolute address: a page opened with credentials in its address cannot fetch
// relative ones. The browser sends the credentials it was given for the page again.
function api(path) { return location.origin + location.pathname.replace(/[^\/]*$/, '') + path; }

// Names are percent-encoded bytes of the machine's 8-bit texts: decoded as UTF-8 when they are, else byte by byte.
function decoded(text) {
  try { return decodeURIComponent(text); } catch (e) { return unescape(text); }
}
