#pragma once
// Hands the rows of a dataset out as a data packet, and writes changes
// sent back for them to the dataset's table.

#include <cstddef>
#include <functional>
#include <string>

#include "platform/data/DataPacket.h"
#include "platform/db/RowMemory.h"

namespace ostrel::db {

class SqlDataSet;

class DataSetProvider {
 public:
  using FetchHandler = std::function<void(data::DataPacket&)>;
  // Receives the packets of a fetch one by one; it may move the rows out.
  using PacketSink = std::function<void(data::DataPacket&)>;
  // Rows per packet when a fetch is delivered in packets.
  static constexpr std::size_t kDefaultRowsPerPacket = 2000;

  explicit DataSetProvider(SqlDataSet* dataSet = nullptr, std::string name = {});

  const std::string& name() const { return name_; }
  void setName(std::string name) { name_ = std::move(name); }
  // Whether remote clients may use the provider.
  bool exported() const { return exported_; }
  void setExported(bool exported) { exported_ = exported; }

  SqlDataSet* dataSet() const { return dataSet_; }
  void setDataSet(SqlDataSet* dataSet) { dataSet_ = dataSet; }

  // Runs on every packet before it is handed out.
  void setOnGetData(FetchHandler handler) { onGetData_ = std::move(handler); }

  // The rows of the dataset in packets of at most `rowsPerPacket` rows,
  // each with the column descriptions, read straight from the cursor: each
  // packet goes through the fetch handler and then to `sink` before the
  // next is read. A fetch hands out at least one packet (an empty result
  // gives one without rows). The rows of an open dataset are handed over,
  // leaving it open at its end; a later fetch runs its statement again. A
  // closed dataset is opened for the fetch, which runs its statement again
  // (its error is thrown), and closed again afterwards; a statement that
  // has run without a result set is not run again: the fetch throws what
  // SqlDataSet::open() reports for it. An error while
  // reading a row closes the dataset and is thrown after the packets
  // before it; so is an error of the sink, which stops the fetch.
  void getData(const PacketSink& sink, std::size_t rowsPerPacket = kDefaultRowsPerPacket);

  // All rows in one packet, for callers in the same process. The packet is
  // held whole in memory, so it may take at most maxInMemoryBytes() (an
  // estimate of the rows' size in memory), and `hold` takes what it takes
  // from its budget as the rows come; a larger result, or one the budget
  // has no room for, throws DbError and closes the dataset. The caller
  // keeps `hold` as long as it keeps the rows. The packet-by-packet
  // getData() has no such limit.
  data::DataPacket getData(RowMemoryHold& hold);
  // The same, counted against the process's budget only while it is read.
  data::DataPacket getData();

  static constexpr std::size_t kDefaultMaxInMemoryBytes = 64u << 20;
  std::size_t maxInMemoryBytes() const { return maxInMemoryBytes_; }
  void setMaxInMemoryBytes(std::size_t bytes) { maxInMemoryBytes_ = bytes; }

  // Writes inserted, changed and deleted rows to the dataset's table in one
  // transaction. Each changed or deleted row is found by the table's
  // primary key, or by all its original values when the table has none (or
  // the key is not among the columns). A row that fails, or that matches no
  // row or several, counts as an error and writes nothing. Once the errors
  // exceed `maxErrors` (-1: no limit) the rest is skipped and everything is
  // rolled back; otherwise the rows that succeeded are committed.
  //
  // The error list is bounded before anything is committed, so that the
  // outcome fits a reply however many rows fail: once the texts listed
  // would take more than kMaxErrorListBytes, the further errors are counted
  // (errorCount, failedRows) but not listed, and the list ends with one more
  // line that says how many were left out.
  data::ApplyResult applyUpdates(const data::Delta& delta, int maxErrors);
  static constexpr std::size_t kMaxErrorListBytes = 1u << 20;

 private:
  SqlDataSet& requireDataSet() const;

  SqlDataSet* dataSet_;
  std::string name_;
  bool exported_ = true;
  FetchHandler onGetData_;
  std::size_t maxInMemoryBytes_ = kDefaultMaxInMemoryBytes;
};

}  // namespace ostrel::db
