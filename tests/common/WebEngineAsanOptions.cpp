// Linked only into the test programs that start the map page's web renderer: that library frees some
// of its own objects with a mismatched size (not the program's fault), and the address sanitizer can
// turn that check off only for a whole process, not for one library. Every other test program keeps it.
extern "C" const char *__asan_default_options()
{
    return "new_delete_type_mismatch=0";
}
