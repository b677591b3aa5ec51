include("${PROJECT_SOURCE_DIR}/tests/product/hook_points_check.cmake")
hook_points_check(${t} gen_us_menu)
