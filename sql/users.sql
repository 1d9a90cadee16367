/*
  Accounts database users.fdb: one row per hosted account. ACCOUNTID is the
  account's folder name below the program folder, the name a client sends
  as its UniqueId. Clients read and change this table with their own SQL.

  To build by hand: create an empty database with
    CREATE DATABASE '/path/users.fdb' PAGE_SIZE 8192 DEFAULT CHARACTER SET UTF8;
  then run  isql-fb -q -b -i users.sql /path/users.fdb
*/

SET SQL DIALECT 3;

CREATE GENERATOR USERS_GEN;

CREATE TABLE USERS (
  ID              INTEGER NOT NULL,
  ACCOUNTID       VARCHAR(80) NOT NULL,
  ACCOUNT_NAME    VARCHAR(150),
  CONTACT_NAME    VARCHAR(150),
  EMAIL           VARCHAR(150),
  PHONE           VARCHAR(40),
  ADDRESS         VARCHAR(255),
  CITY            VARCHAR(100),
  COUNTRY         VARCHAR(60),
  CREATED         DATE DEFAULT CURRENT_DATE,
  EXPIRES         DATE,
  ACTIVE          VARCHAR(1) DEFAULT 'Y',
  NOTES           BLOB SUB_TYPE TEXT,
  CONSTRAINT PK_USERS PRIMARY KEY (ID),
  CONSTRAINT UQ_USERS_ACCOUNTID UNIQUE (ACCOUNTID)
);

SET TERM ^ ;

CREATE TRIGGER USERS_BI FOR USERS ACTIVE BEFORE INSERT POSITION 0 AS
BEGIN
  IF (NEW.ID IS NULL OR NEW.ID = 0) THEN NEW.ID = GEN_ID(USERS_GEN, 1);
END^

SET TERM ; ^

COMMIT;
