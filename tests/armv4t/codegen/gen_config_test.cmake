target_sources(${t} PRIVATE "${PROJECT_SOURCE_DIR}/tools/tessel_gen/gen_config.cpp")
target_include_directories(${t} PRIVATE "${PROJECT_SOURCE_DIR}/tools/tessel_gen")
