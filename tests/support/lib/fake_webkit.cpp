// Stands in for the web view runtime library: its three version functions and nothing else.
extern "C" {
unsigned int webkit_get_major_version() { return 2; }
unsigned int webkit_get_minor_version() { return 44; }
unsigned int webkit_get_micro_version() { return 3; }
}
