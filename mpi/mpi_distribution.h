// The ranks of an MPI job as the analyses' ChunkDistribution.
#pragma once

#include <mpi.h>

#include <cstddef>
#include <string_view>

#include "core/distribution.h"

namespace zerin_mpi {

class MpiDistribution final : public zerin_profile::ChunkDistribution {
 public:
  // The ranks of `communicator`, which MPI must have been started for.
  explicit MpiDistribution(MPI_Comm communicator);

  std::size_t rank() const override { return rank_; }
  std::size_t ranks() const override { return ranks_; }

 protected:
  // Every rank's failure flag and byte count first (one fixed-size gather, so
  // that any two exchanges of two ranks match; waited for without spinning,
  // as ranks come to it at different times), then the bytes, in pieces
  // whose counts and displacements stay under INT_MAX.
  Received exchange_bytes(bool failed, std::string_view bytes) override;

 private:
  MPI_Comm communicator_;
  std::size_t rank_ = 0;
  std::size_t ranks_ = 1;
};

}  // namespace zerin_mpi
