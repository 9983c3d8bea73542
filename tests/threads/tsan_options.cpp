// The sanitizer's options for this program, whatever the environment says: the first report ends the program
// with its own exit code, so the test that raced fails.
extern "C" const char* __tsan_default_options() {
    return "halt_on_error=1 exitcode=66 second_deadlock_stack=1";
}
