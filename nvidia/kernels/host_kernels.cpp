// The kernel sources compiled by the host compiler: the host provider runs their work items as loops over the
// launch grid.
#include "nvidia/kernels/physiology.cu"
#include "nvidia/kernels/sif_process.cu"
#include "nvidia/kernels/sif_source_assembly.cu"
