# SDL2 and Dear ImGui 1.86 (the SDL2 platform and SDL_Renderer back-ends are built from
# the sources the libimgui-dev package installs).
find_package(SDL2 REQUIRED)
set(TESSEL_IMGUI_BACKENDS "/usr/share/doc/libimgui-dev/examples/backends")
target_sources(tessel_host PRIVATE
  "${TESSEL_IMGUI_BACKENDS}/imgui_impl_sdl.cpp"
  "${TESSEL_IMGUI_BACKENDS}/imgui_impl_sdlrenderer.cpp")
set_source_files_properties(
  "${TESSEL_IMGUI_BACKENDS}/imgui_impl_sdl.cpp"
  "${TESSEL_IMGUI_BACKENDS}/imgui_impl_sdlrenderer.cpp"
  TARGET_DIRECTORY tessel_host PROPERTIES COMPILE_OPTIONS "-w")
target_include_directories(tessel_host PUBLIC /usr/include/imgui /usr/include/imgui/backends)
if(TARGET SDL2::SDL2)
  target_link_libraries(tessel_host PUBLIC SDL2::SDL2)
else()
  target_include_directories(tessel_host PUBLIC ${SDL2_INCLUDE_DIRS})
  target_link_libraries(tessel_host PUBLIC ${SDL2_LIBRARIES})
endif()
target_link_libraries(tessel_host PUBLIC imgui stb m)
