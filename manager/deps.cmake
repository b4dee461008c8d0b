# Extra link needs of the manager (included from manager/CMakeLists.txt; append, don't rewrite others' lines).
find_package(yaml-cpp REQUIRED)
find_package(ZLIB REQUIRED)
target_link_libraries(tarnel_core PUBLIC yaml-cpp ZLIB::ZLIB)
