# libstdc++'s STB_GNU_UNIQUE symbols would pin the library in memory; this
# plug-in must unload when its last handle closes.
target_compile_options(${name} PRIVATE -fno-gnu-unique)
