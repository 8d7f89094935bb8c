# Run at every build (cmake -P): writes the version source, touching it only when the text
# changes, so that a new commit relinks the programs and nothing else is rebuilt.
# In: SOURCE_DIR, OUTPUT, VERSION.
set(describe "")
if(EXISTS "${SOURCE_DIR}/.git")
    find_program(GIT_EXECUTABLE git)
    if(GIT_EXECUTABLE)
        execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" describe --tags --always --dirty
                        OUTPUT_VARIABLE describe OUTPUT_STRIP_TRAILING_WHITESPACE
                        ERROR_QUIET RESULT_VARIABLE failed)
        if(failed)
            set(describe "")
        endif()
    endif()
endif()
# A copy of the sources made for a package build carries the description of its checkout.
if(NOT describe AND EXISTS "${SOURCE_DIR}/.git-describe")
    file(STRINGS "${SOURCE_DIR}/.git-describe" describe LIMIT_COUNT 1)
endif()
set(text "${VERSION}")
if(describe)
    string(APPEND text " (git ${describe})")
endif()
file(WRITE "${OUTPUT}.new"
     "#include \"version/version.h\"\n\nconst char *ostrelo::versionText()\n{\n    return \"${text}\";\n}\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
