// Linked into every test program of a build with AddressSanitizer: what the font and picture
// libraries keep for the life of a process (fontconfig's configuration, the tables of the HEVC
// decoder libheif loads) is reported as leaked when the process ends. It is theirs, not the
// program's, and a test's process would end with the leak checker's status after passing.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libx265.so\n"; }
#endif
