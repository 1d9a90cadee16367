/*
 * Holds a provider's packet in memory as records with a status, a cursor and an edit buffer, and
 * turns local changes into a delta. edit and append fill buffer_, setFieldValue writes there, and
 * post moves it into records_, keeping the fetched values in original on the first change. Deleted
 * fetched rows wait in deleted_; applyUpdates sends deletes, modifies and inserts and clears the
 * status only of rows that did not fail.
 */
#include "platform/db/ClientDataSet.h"

#include <algorithm>

#include "platform/db/DataSetProvider.h"
#include "platform/db/DbError.h"
#include "platform/db/ParamList.h"
#include "platform/db/ValueConversion.h"

namespace ostrel::db {

namespace {
// A shared null with static storage, so value() can return a reference even when there is no
// current row.
const data::Value kNull = data::Null{};
}

ClientDataSet::ClientDataSet(DataSetProvider* provider) : provider_(provider) {}

void ClientDataSet::open() {
  if (active()) return;
  if (provider_ == nullptr) throw DbError("Missing data provider or data packet");
  RowMemoryHold hold(*budget_);
  data::DataPacket packet = provider_->getData(hold);
  open(std::move(packet));
  // The hold is stored only after open(packet), because that calls close(), which releases hold_.
  hold_ = std::move(hold);
}

void ClientDataSet::open(data::DataPacket packet) {
  close();
  fields_ = std::move(packet.fields);
  records_.clear();
  records_.reserve(packet.rows.size());
  for (auto& row : packet.rows) {
    // Rows shorter or longer than the field list are padded with nulls or cut, so every record has
    // one value per field.
    row.resize(fields_.size());
    records_.push_back(Record{std::move(row), {}, RowStatus::Unmodified});
  }
  state_ = State::Browse;
  first();
}

void ClientDataSet::close() {
  state_ = State::Inactive;
  fields_.clear();
  // The rows' memory itself goes, not only the rows.
  std::vector<Record>().swap(records_);
  std::vector<data::Row>().swap(deleted_);
  data::Row().swap(buffer_);
  cursor_ = 0;
  eof_ = bof_ = true;
  hold_.release();
}

void ClientDataSet::requireActive() const {
  if (!active()) throw DbError("Cannot perform this operation on a closed dataset");
}

void ClientDataSet::checkBrowseMode() {
  requireActive();
  // Navigation, append and applyUpdates post a pending edit or insert first, so no change is lost
  // by moving away.
  if (state_ == State::Edit || state_ == State::Insert) post();
}

void ClientDataSet::first() {
  checkBrowseMode();
  cursor_ = 0;
  bof_ = true;
  eof_ = records_.empty();
}

void ClientDataSet::next() {
  checkBrowseMode();
  // At the last record next only sets eof and keeps the cursor, so the last row stays current.
  if (cursor_ + 1 < records_.size()) {
    ++cursor_;
    bof_ = false;
    eof_ = false;
  } else {
    eof_ = true;
  }
}

void ClientDataSet::prior() {
  checkBrowseMode();
  if (cursor_ > 0) {
    --cursor_;
    eof_ = false;
    bof_ = false;
  } else {
    bof_ = true;
  }
}

void ClientDataSet::last() {
  checkBrowseMode();
  cursor_ = records_.empty() ? 0 : records_.size() - 1;
  eof_ = true;
  bof_ = records_.empty();
}

int ClientDataSet::recNo() const {
  // Record numbers count from 1; 0 means closed, empty, or a new row not yet posted.
  if (!active() || records_.empty() || state_ == State::Insert) return 0;
  return static_cast<int>(cursor_) + 1;
}

int ClientDataSet::fieldIndex(const std::string& name) const {
  for (std::size_t i = 0; i < fields_.size(); ++i)
    if (sameName(fields_[i].name, name)) return static_cast<int>(i);
  return -1;
}

int ClientDataSet::requireField(const std::string& name) const {
  const int i = fieldIndex(name);
  if (i < 0) throw DbError("Field '" + name + "' not found");
  return i;
}

const data::Row* ClientDataSet::currentRow() const {
  // While editing or inserting, reads come from the buffer, so unposted values are seen.
  if (state_ == State::Edit || state_ == State::Insert) return &buffer_;
  if (!active() || records_.empty()) return nullptr;
  return &records_[cursor_].values;
}

data::Field ClientDataSet::field(int index) const {
  if (index < 0 || index >= fieldCount()) throw DbError("Field index out of range");
  const data::Row* row = currentRow();
  return data::Field{fields_[static_cast<std::size_t>(index)], row ? (*row)[static_cast<std::size_t>(index)] : kNull};
}

data::Field ClientDataSet::fieldByName(const std::string& name) const { return field(requireField(name)); }

const data::Value& ClientDataSet::value(const std::string& name) const {
  const int i = requireField(name);
  const data::Row* row = currentRow();
  return row ? (*row)[static_cast<std::size_t>(i)] : kNull;
}

void ClientDataSet::edit() {
  requireActive();
  if (state_ == State::Edit || state_ == State::Insert) return;
  // Editing an empty dataset starts an insert instead, since there is no record to copy.
  if (records_.empty()) {
    append();
    return;
  }
  buffer_ = records_[cursor_].values;
  state_ = State::Edit;
}

void ClientDataSet::append() {
  checkBrowseMode();
  buffer_.assign(fields_.size(), data::Null{});
  state_ = State::Insert;
}

void ClientDataSet::setFieldValue(const std::string& name, const data::Value& value) {
  if (state_ != State::Edit && state_ != State::Insert)
    throw DbError("Dataset not in edit or insert mode");
  const auto i = static_cast<std::size_t>(requireField(name));
  buffer_[i] = convertForField(value, fields_[i]);
}

void ClientDataSet::post() {
  if (state_ == State::Edit) {
    Record& r = records_[cursor_];
    // An edit that changed nothing keeps the status. original is set only on the first change, so
    // later edits still compare against the fetched values; an inserted row stays Inserted with no
    // original.
    if (buffer_ != r.values) {
      if (r.status == RowStatus::Unmodified) {
        r.original = std::move(r.values);
        r.status = RowStatus::Modified;
      }
      r.values = std::move(buffer_);
    }
  } else if (state_ == State::Insert) {
    // Inserts go to the end, wherever the cursor was, and become current.
    records_.push_back(Record{std::move(buffer_), {}, RowStatus::Inserted});
    cursor_ = records_.size() - 1;
    eof_ = bof_ = false;
  } else {
    return;
  }
  buffer_.clear();
  state_ = State::Browse;
}

void ClientDataSet::cancel() {
  if (state_ != State::Edit && state_ != State::Insert) return;
  buffer_.clear();
  state_ = State::Browse;
}

void ClientDataSet::deleteRecord() {
  requireActive();
  // An unposted insert is just dropped; no row exists yet to delete.
  if (state_ == State::Insert) {
    cancel();
    return;
  }
  cancel();
  if (records_.empty()) throw DbError("Cannot perform this operation on an empty dataset");
  Record& r = records_[cursor_];
  // Inserted rows vanish without a trace; modified ones record their fetched values, so the delete
  // names the row as the server has it.
  if (r.status == RowStatus::Modified) deleted_.push_back(std::move(r.original));
  else if (r.status == RowStatus::Unmodified) deleted_.push_back(std::move(r.values));
  records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(cursor_));
  // After removing the last row the cursor steps back one; otherwise it now points at the row that
  // followed.
  if (cursor_ >= records_.size() && cursor_ > 0) --cursor_;
  eof_ = records_.empty();
}

int ClientDataSet::changeCount() const {
  return static_cast<int>(deleted_.size()) +
         static_cast<int>(std::count_if(records_.begin(), records_.end(), [](const Record& r) {
           return r.status != RowStatus::Unmodified;
         }));
}

data::Delta ClientDataSet::buildDelta(std::vector<DeltaSource>* sources) const {
  data::Delta d;
  d.fields = fields_;
  // Delta rows go deletes first, then modifies, then inserts; sources records where each row came
  // from, so failed rows can be mapped back.
  for (std::size_t i = 0; i < deleted_.size(); ++i) {
    d.rows.push_back(data::DeltaRow{data::ChangeKind::Delete, deleted_[i], {}, {}});
    if (sources) sources->push_back({true, i});
  }
  for (std::size_t i = 0; i < records_.size(); ++i) {
    const Record& r = records_[i];
    if (r.status != RowStatus::Modified) continue;
    std::vector<bool> changed(fields_.size());
    // Example: fetched {1, "a"} and now {1, "b"} give changed {false, true}.
    for (std::size_t f = 0; f < fields_.size(); ++f) changed[f] = r.values[f] != r.original[f];
    d.rows.push_back(data::DeltaRow{data::ChangeKind::Modify, r.original, r.values, std::move(changed)});
    if (sources) sources->push_back({false, i});
  }
  for (std::size_t i = 0; i < records_.size(); ++i) {
    if (records_[i].status != RowStatus::Inserted) continue;
    d.rows.push_back(data::DeltaRow{data::ChangeKind::Insert, {}, records_[i].values, {}});
    if (sources) sources->push_back({false, i});
  }
  return d;
}

data::Delta ClientDataSet::delta() const { return buildDelta(nullptr); }

data::ApplyResult ClientDataSet::applyUpdates(int maxErrors) {
  checkBrowseMode();
  if (provider_ == nullptr) throw DbError("Missing data provider or data packet");
  std::vector<DeltaSource> sources;
  const data::Delta d = buildDelta(&sources);
  // With nothing to send the provider is not called, and the result reports a commit with no
  // errors.
  if (d.rows.empty()) return data::ApplyResult{0, {}, {}, true};

  data::ApplyResult result = provider_->applyUpdates(d, maxErrors);
  // Without a commit nothing was written, so every change stays pending.
  if (!result.committed) return result;

  std::vector<bool> failed(d.rows.size(), false);
  for (std::size_t n : result.failedRows)
    if (n < failed.size()) failed[n] = true;
  std::vector<bool> deletedDone(deleted_.size(), false);
  for (std::size_t n = 0; n < sources.size(); ++n) {
    if (failed[n]) continue;
    if (sources[n].deleted) {
      deletedDone[sources[n].index] = true;
    } else {
      Record& r = records_[sources[n].index];
      // Applied rows become plain fetched rows again.
      r.status = RowStatus::Unmodified;
      r.original.clear();
    }
  }
  std::vector<data::Row> stillDeleted;
  for (std::size_t i = 0; i < deleted_.size(); ++i)
    if (!deletedDone[i]) stillDeleted.push_back(std::move(deleted_[i]));
  deleted_ = std::move(stillDeleted);
  return result;
}

}  // namespace ostrel::db
