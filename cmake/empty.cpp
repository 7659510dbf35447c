// Lets a library build before its first unit lands.
