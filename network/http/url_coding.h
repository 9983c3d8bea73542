#pragma once
// Percent coding of the texts the pages put in links and read from requests.

// Writes every byte outside "A-Za-z0-9-_.~" as "%XX"; out must hold three bytes per input byte plus one.
char* UrlEncode(const char* text, char* out);
// '+' becomes a blank and "%XX" its byte; out may be text itself (the result is never longer).
char* UrlDecode(const char* text, char* out);
