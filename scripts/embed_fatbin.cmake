# cmake -DINPUT=<fatbin> -DOUTPUT=<cpp> -DNAME=<identifier> -P embed_fatbin.cmake
# Writes the fat binary as a byte array in the module's read-only .nv_fatbin section.
file(READ ${INPUT} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT} "// Generated from ${NAME}.cu by nvcc: sm_75 machine code and compute_75 PTX.\n"
     "extern \"C\" __attribute__((section(\".nv_fatbin\"), aligned(8), used, visibility(\"hidden\")))\n"
     "const unsigned char vexa_fatbin_${NAME}[] = {\n"
     "${bytes}};\n")
