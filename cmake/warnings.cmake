# Warnings are errors everywhere; the library proper is also built without
# C++ exceptions and RTTI (see qub_library_options in src/).
add_compile_options(-Wall -Wextra -Werror -Wno-error=deprecated-declarations)
