// tvsplit: splits a PNG image into a TV-L1 cartoon and a texture.
#include "tool.h"

int main(int argc, char **argv) { return tvsplit::RunTool(argc, argv); }
