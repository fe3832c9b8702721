// For test programs that run QtWebEngine under AddressSanitizer: the engine keeps some of its
// objects to the end of the process and frees some of its own through a base of another size
// (inside the engine; nothing of ours), as the app's own entry allows too.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libQt6WebEngineCore.so\nleak:libfontconfig.so\n";
}
extern "C" const char* __asan_default_options()
{
    return "new_delete_type_mismatch=0";
}
