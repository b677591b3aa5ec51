target_sources(${t} PRIVATE "${PROJECT_SOURCE_DIR}/tools/tessel_gen/unit_plan.cpp")
target_include_directories(${t} PRIVATE "${PROJECT_SOURCE_DIR}/tools/tessel_gen")
